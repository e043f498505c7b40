// Begins a card's PC/SC transaction and ends it on every way out of the scope, an exception included, but
// only when it was granted: a caller must not send its commands outside a transaction it does not have,
// nor end one that another scope holds.
#pragma once

#include "card/TarvikCard.h"

class TTransactionGuard {
public:
    explicit TTransactionGuard(TTarvikCard& card) : FCard(card), FBegan(card.BeginTransaction()) {}
    ~TTransactionGuard()
    {
        if (FBegan)
            FCard.EndTransaction();
    }
    TTransactionGuard(const TTransactionGuard&) = delete;
    TTransactionGuard& operator=(const TTransactionGuard&) = delete;

    // Whether the transaction was granted; when not, FLastResult of the card tells why.
    bool Began() const { return FBegan; }

private:
    TTarvikCard& FCard;
    const bool FBegan;
};
