// The application style: the platform's style with '*' as the echo character of password fields
// (the stock styles show a bullet).
#pragma once

#include <QFont>
#include <QProxyStyle>

class TTarvikStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Takes ownership of `base`; nullptr wraps the platform's default style.
    explicit TTarvikStyle(QStyle* base = nullptr);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;

    // The windows' sans font at a size in (device-independent) pixels: a face with full Cyrillic
    // that keeps the metrics of the classic dialog fonts, with fallbacks.
    static QFont FormFont(int pixelSize = 11);
    // The same family by point size: the windows' own fonts and the application default.
    static QFont PointFont(int pointSize);
};
