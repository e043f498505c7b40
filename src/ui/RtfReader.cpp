/*
 * Turns RTF bytes into the contents of a QTextDocument. Read checks the signature and gives the
 * bytes to Parser, whose Run loop passes over them once and hands them to group handling, Control
 * or AddByte. Characters gather through AddChar into a run of one look, Flush inserts the run, and
 * ApplyParagraph gives the block its margins, alignment and list. Character state is saved and
 * restored with the braces, paragraph state is not. The order at a paragraph's end matters: flush
 * the text, format the block, then open the next one.
 */
#include "ui/RtfReader.h"

#include "card/Cp1251.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Groups whose content is not text of the document.
constexpr std::string_view kSkippedDestinations[] = {
    "fonttbl",
    "colortbl",
    "stylesheet",
    "info",
    "pict",
    "object",
    "header",
    "headerl",
    "headerr",
    "headerf",
    "footer",
    "footerl",
    "footerr",
    "footerf",
    "footnote",
    "fldinst",
    "listtable",
    "listoverridetable",
    "rsidtbl",
    "generator",
    "xmlnstbl",
    "themedata",
    "colorschememapping",
    "latentstyles",
    "datastore",
    "filetbl",
    "revtbl",
    "pntext",
    "pgdsctbl",
    "userprops",
    "docvar",
    "bkmkstart",
    "bkmkend",
    "pntxta",
    "pntxtb",
    "nonshppict",
    "shp",
};

constexpr int kMaxTwips = 31680; // 22 inches: anything beyond is junk
// 1440 twips to the inch at 96 pixels to the inch: 720 twips give 48 pixels. The integer division
// drops the remainder.
constexpr int kTwipsPerPixel = 15;

// The state that belongs to a group: pushed at '{' and put back at '}'.
struct CharState {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 0; // 0: the document's default size
    int uc = 1;         // characters to skip after \uN
    bool skip = false;  // inside a destination that is not shown

    // uc and skip are left out: they do not change how text looks, so a change in them need not
    // split a run.
    bool SameLook(const CharState& o) const
    {
        return bold == o.bold && italic == o.italic && underline == o.underline && halfPoints == o.halfPoints;
    }
};

enum class ListKind { None, Bullet, Decimal };

// Distances are in twips. Groups do not save this state, so what a nested group sets, such as the
// numbering inside \pn, outlasts its '}' and holds until \pard resets it.
struct ParaState {
    int li = 0, ri = 0, fi = 0, sb = 0, sa = 0;
    Qt::Alignment align = Qt::AlignLeft;
    ListKind list = ListKind::None;
};

class Parser {
public:
    Parser(QByteArray in, QTextDocument& doc) : FIn(std::move(in)), FCur(&doc) {}

    void Run()
    {
        // One edit for the whole document: Qt lays it out once at the end, not again after every run of
        // text (which made a paragraph of many format changes cost time in the square of its length).
        FCur.beginEditBlock();
        while (FPos < FIn.size()) {
            const auto c = static_cast<unsigned char>(FIn[FPos]);
            // Inside a group refused for its depth nothing is interpreted until its own '}' has
            // been passed.
            if (FOverflow > 0) {
                SkipOverflow(c);
                continue;
            }
            ++FPos;
            switch (c) {
            case '{':
                FPendingSkip = 0;
                // The refused group is not pushed, and SkipOverflow consumes its '}', so pushes
                // and pops stay paired.
                if (FStack.size() >= static_cast<std::size_t>(TRtfReader::kMaxDepth)) {
                    FOverflow = 1;
                    break;
                }
                FStack.push_back(FSt);
                break;
            case '}':
                FPendingSkip = 0;
                // A surplus '}' is ignored and the current state goes on.
                if (!FStack.empty()) {
                    FSt = FStack.back();
                    FStack.pop_back();
                }
                break;
            case '\\': Control(); break;
            case '\r':
            case '\n':
            case '\0': break;
            default: AddByte(c);
            }
        }
        Finish();
        FCur.endEditBlock();
    }

private:
    // FOverflow counts the braces still open. After the refused brace, the bytes {a}} take it from
    // 1 to 2, 1 and 0. A backslash takes the next byte with it, so escaped braces are not counted.
    void SkipOverflow(unsigned char c)
    {
        ++FPos;
        if (c == '\\')
            ++FPos;
        else if (c == '{')
            ++FOverflow;
        else if (c == '}')
            --FOverflow;
    }

    // Entered with FPos just past the backslash. FStar outlives only \* itself, which returns
    // early, so the mark reaches the control word that follows it.
    void Control()
    {
        if (FPos >= FIn.size())
            return;
        const char c = FIn[FPos];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            ControlWord();
            return;
        }
        ++FPos;
        switch (c) {
        case '\'': HexEscape(); break;
        case '\\':
        case '{':
        case '}': AddChar(QChar(c)); break;
        case '~': AddChar(QChar(0x00A0)); break;
        case '_': AddChar(QChar(0x2011)); break;
        case '*': FStar = true; return;
        case '\r':
        case '\n': EndParagraph(); break;
        default: break; // optional hyphen and unknown symbols
        }
        FStar = false;
    }

    // \'cf gives 12 * 16 + 15 = 207, which AddByte then decodes by the code page. A single digit
    // is accepted; with none, nothing is added and the next byte is left to the main loop.
    void HexEscape()
    {
        int value = 0;
        int digits = 0;
        while (digits < 2 && FPos < FIn.size()) {
            const char h = FIn[FPos];
            int v = -1;
            if (h >= '0' && h <= '9')
                v = h - '0';
            else if (h >= 'a' && h <= 'f')
                v = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
                v = h - 'A' + 10;
            if (v < 0)
                break;
            value = value * 16 + v;
            ++digits;
            ++FPos;
        }
        if (digits > 0)
            AddByte(static_cast<unsigned char>(value));
    }

    void ControlWord()
    {
        std::string word;
        while (FPos < FIn.size()) {
            const char c = FIn[FPos];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                break;
            // Letters past the 32nd are consumed but not stored, which bounds the memory a long
            // word takes.
            if (word.size() < 32)
                word += c;
            ++FPos;
        }
        bool hasParam = false;
        bool negative = false;
        long long param = 0;
        if (FPos < FIn.size() && FIn[FPos] == '-') {
            negative = true;
            ++FPos;
        }
        while (FPos < FIn.size() && FIn[FPos] >= '0' && FIn[FPos] <= '9') {
            hasParam = true;
            // Capped at every digit, so a long row of digits cannot overflow and the result fits
            // an int.
            param = std::min<long long>(param * 10 + (FIn[FPos] - '0'), 1'000'000'000LL);
            ++FPos;
        }
        if (negative)
            param = -param;
        // One space after a control word is its delimiter; a second one is text.
        if (FPos < FIn.size() && FIn[FPos] == ' ')
            ++FPos;
        const bool star = FStar;
        FStar = false;
        Word(word, hasParam, static_cast<int>(std::clamp<long long>(param, -1'000'000'000LL, 1'000'000'000LL)), star);
    }

    static int Twips(int v) { return std::clamp(v, -kMaxTwips, kMaxTwips); }

    void Word(const std::string& w, bool hasParam, int param, bool star)
    {
        // \b and \b1 switch bold on, \b0 switches it off.
        const bool on = !hasParam || param != 0;
        // The skip lasts until the '}' that restores the outer state. Words inside such a group
        // still come through here; its characters and paragraph ends are dropped in AddChar and
        // EndParagraph.
        if (std::find(std::begin(kSkippedDestinations), std::end(kSkippedDestinations), w)
            != std::end(kSkippedDestinations)) {
            FSt.skip = true;
        } else if (w == "pn") {
            FSt.skip = true; // its words below describe the paragraph's numbering
        } else if (w == "pnlvlblt") {
            FPara.list = ListKind::Bullet;
        } else if (w == "pnlvlbody" || w == "pnlvlcont") {
            // A bullet already set by \pnlvlblt is kept.
            if (FPara.list == ListKind::None)
                FPara.list = ListKind::Decimal;
        } else if (w == "ansicpg") {
            FCodePage = param;
        } else if (w == "par" || w == "sect") {
            EndParagraph();
        } else if (w == "line") {
            AddChar(QChar(QChar::LineSeparator));
        } else if (w == "tab") {
            AddChar(QChar(u'\t'));
        } else if (w == "pard") {
            FPara = ParaState{};
        } else if (w == "plain") {
            // skip stays as it is, or \plain inside a hidden group would make its text appear.
            FSt.bold = FSt.italic = FSt.underline = false;
            FSt.halfPoints = 0;
        } else if (w == "b") {
            FSt.bold = on;
        } else if (w == "i") {
            FSt.italic = on;
        } else if (w == "ul") {
            FSt.underline = on;
        } else if (w == "ulnone") {
            FSt.underline = false;
        } else if (w == "fs") {
            // Counted in half points: \fs24 is 12 pt. A zero, negative or absent number goes back
            // to the default size.
            FSt.halfPoints = hasParam && param > 0 ? std::clamp(param, 2, 400) : 0;
        } else if (w == "li") {
            FPara.li = Twips(param);
        } else if (w == "ri") {
            FPara.ri = Twips(param);
        } else if (w == "fi") {
            FPara.fi = Twips(param);
        } else if (w == "sb") {
            FPara.sb = Twips(param);
        } else if (w == "sa") {
            FPara.sa = Twips(param);
        } else if (w == "ql") {
            FPara.align = Qt::AlignLeft;
        } else if (w == "qc") {
            FPara.align = Qt::AlignHCenter;
        } else if (w == "qr") {
            FPara.align = Qt::AlignRight;
        } else if (w == "qj") {
            FPara.align = Qt::AlignJustify;
        } else if (w == "uc") {
            FSt.uc = std::clamp(param, 0, 16);
        } else if (w == "u") {
            // The number is a signed 16-bit one: -3913 stands for 65536 - 3913 = 61623.
            int v = param;
            if (v < 0)
                v += 65536;
            if (v > 0 && v <= 0xFFFF)
                AddChar(QChar(static_cast<char16_t>(v)));
            FPendingSkip = FSt.uc;
        } else if (w == "bin") {
            // Raw data may hold braces and backslashes, so it is stepped over unread. The clamp
            // keeps FPos within the input when the length is too large or negative.
            FPos += std::clamp<qsizetype>(param, 0, FIn.size() - FPos);
        } else if (w == "emdash") {
            AddChar(QChar(0x2014));
        } else if (w == "endash") {
            AddChar(QChar(0x2013));
        } else if (w == "bullet") {
            AddChar(QChar(0x2022));
        } else if (w == "lquote") {
            AddChar(QChar(0x2018));
        } else if (w == "rquote") {
            AddChar(QChar(0x2019));
        } else if (w == "ldblquote") {
            AddChar(QChar(0x201C));
        } else if (w == "rdblquote") {
            AddChar(QChar(0x201D));
        } else if (star) {
            // Reached only when no branch above matched, so a word known there keeps its meaning
            // after \* too.
            FSt.skip = true; // an optional destination this reader does not know
        }
    }

    void AddByte(unsigned char b)
    {
        if (b < 0x80)
            AddChar(QChar(b));
        else if (FCodePage == 1251)
            AddChar(QChar(Cp1251ToUnicode(b, 0xFFFD)));
        else
            AddChar(QChar(b)); // other code pages: read as Latin-1
    }

    void AddChar(QChar ch)
    {
        // Tested before skip, so replacement characters are used up in hidden groups as well. An
        // escape such as \'cf counts as one character.
        if (FPendingSkip > 0) {
            --FPendingSkip;
            return;
        }
        if (FSt.skip)
            return;
        // Flushing before a character of another look joins keeps the whole run in one look, the
        // one FRunState took at its first character.
        if (!FRun.isEmpty() && !FRunState.SameLook(FSt))
            Flush();
        if (FRun.isEmpty())
            FRunState = FSt;
        FRun += ch;
    }

    void Flush()
    {
        if (FRun.isEmpty())
            return;
        QTextCharFormat f;
        f.setFontWeight(FRunState.bold ? QFont::Bold : QFont::Normal);
        f.setFontItalic(FRunState.italic);
        f.setFontUnderline(FRunState.underline);
        if (FRunState.halfPoints > 0)
            f.setFontPointSize(FRunState.halfPoints / 2.0);
        FCur.insertText(FRun, f);
        FRun.clear();
        // Only the paragraph's first run is kept here, for the list marker.
        if (!FHasText)
            FFirstFormat = f;
        FHasText = true;
    }

    // Formats the block the cursor stands in, after its text was inserted. Listed paragraphs
    // ignore li and fi, since the list's own indent places them. Negative margins become 0, but fi
    // may stay negative for a hanging first line: -360 gives -24 pixels.
    void ApplyParagraph()
    {
        QTextBlockFormat bf;
        const bool listed = FPara.list != ListKind::None;
        if (!listed) {
            bf.setLeftMargin(std::max(0, FPara.li) / kTwipsPerPixel);
            bf.setTextIndent(FPara.fi / kTwipsPerPixel);
        }
        bf.setRightMargin(std::max(0, FPara.ri) / kTwipsPerPixel);
        bf.setTopMargin(std::max(0, FPara.sb) / kTwipsPerPixel);
        bf.setBottomMargin(std::max(0, FPara.sa) / kTwipsPerPixel);
        bf.setAlignment(FPara.align);
        FCur.setBlockFormat(bf);
        // A list marker is drawn in the block's own format: that of the paragraph's text, not of the
        // paragraph before it.
        FCur.setBlockCharFormat(FHasText ? FFirstFormat : QTextCharFormat());
        // An unlisted paragraph closes the list, so a later numbered one starts again from 1.
        if (!listed) {
            FList = nullptr;
            return;
        }
        // Qt marks every item of a list dirty whenever one joins it, so one long list costs time in the
        // square of its length: a list goes on in a new one of the same format after kMaxListItems.
        // Bullets look the same; numbers start again from 1 there.
        if (FList != nullptr && FListKind == FPara.list && FListItems < TRtfReader::kMaxListItems) {
            FList->add(FCur.block());
            ++FListItems;
            return;
        }
        QTextListFormat lf;
        lf.setStyle(FPara.list == ListKind::Bullet ? QTextListFormat::ListDisc : QTextListFormat::ListDecimal);
        lf.setIndent(1);
        if (FPara.list == ListKind::Decimal)
            lf.setNumberSuffix(QStringLiteral("."));
        // createList makes the current block the first item, hence the count of 1. The document
        // owns the list.
        FList = FCur.createList(lf);
        FListKind = FPara.list;
        FListItems = 1;
    }

    void EndParagraph()
    {
        if (FSt.skip)
            return;
        // Flush comes first because it sets FHasText and FFirstFormat, which ApplyParagraph reads.
        // FPara is not reset here: the next paragraph inherits it until \pard.
        Flush();
        ApplyParagraph();
        // The next paragraph starts plain, outside any list (joining the list only to leave it again
        // would cost as much as an item).
        FCur.insertBlock(QTextBlockFormat(), QTextCharFormat());
        FHasText = false;
    }

    void Finish()
    {
        Flush();
        // Text after the last \par still needs its block format. Without such text, the block that
        // \par opened is removed; a length of 1 is the block separator alone. A document that
        // never had a second block is left as it is.
        if (FHasText) {
            ApplyParagraph();
        } else if (FCur.block().previous().isValid() && FCur.block().length() <= 1) {
            FCur.deletePreviousChar(); // the empty block after the last paragraph mark
        }
    }

    const QByteArray FIn;
    qsizetype FPos = 0;
    QTextCursor FCur;
    std::vector<CharState> FStack;
    CharState FSt;
    CharState FRunState;
    ParaState FPara;
    QString FRun;
    QTextCharFormat FFirstFormat;
    // Holds until \ansicpg names another page.
    int FCodePage = 1251;
    int FOverflow = 0;
    int FPendingSkip = 0;
    bool FStar = false;
    bool FHasText = false;
    // The list the next listed paragraph may join; null after an unlisted one.
    QTextList* FList = nullptr;
    ListKind FListKind = ListKind::None;
    int FListItems = 0;
};

} // namespace

bool TRtfReader::Read(const QByteArray& rtf, QTextDocument& doc)
{
    // Cleared before the signature check, so a false return leaves the document empty.
    doc.clear();
    qsizetype start = 0;
    while (start < rtf.size() && (rtf[start] == ' ' || rtf[start] == '\t' || rtf[start] == '\r' || rtf[start] == '\n'))
        ++start;
    if (!rtf.mid(start, 5).startsWith("{\\rtf"))
        return false;
    const bool undo = doc.isUndoRedoEnabled();
    // Keeps the parser's insertions out of the undo history; the caller's setting is put back
    // afterwards.
    doc.setUndoRedoEnabled(false);
    Parser(rtf.mid(start), doc).Run();
    doc.setUndoRedoEnabled(undo);
    return true;
}
