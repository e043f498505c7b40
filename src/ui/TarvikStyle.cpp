#include "ui/TarvikStyle.h"

TTarvikStyle::TTarvikStyle(QStyle* base) : QProxyStyle(base) {}

int TTarvikStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const
{
    if (hint == SH_LineEdit_PasswordCharacter)
        return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

namespace {

// A metric match of the classic dialog font with full Cyrillic; DejaVu Sans is the fallback every
// Debian desktop has.
QFont FamilyFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

QFont TTarvikStyle::FormFont(int pixelSize)
{
    QFont font = FamilyFont();
    font.setPixelSize(pixelSize);
    return font;
}

QFont TTarvikStyle::PointFont(int pointSize)
{
    QFont font = FamilyFont();
    font.setPointSize(pointSize);
    return font;
}
