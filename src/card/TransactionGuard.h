// Ends a card's PC/SC transaction on every way out of the scope that began it, an exception included.
#pragma once

#include "card/TarvikCard.h"

class TTransactionGuard {
public:
    explicit TTransactionGuard(TTarvikCard& card) : FCard(card) {}
    ~TTransactionGuard() { FCard.EndTransaction(); }
    TTransactionGuard(const TTransactionGuard&) = delete;
    TTransactionGuard& operator=(const TTransactionGuard&) = delete;

private:
    TTarvikCard& FCard;
};
