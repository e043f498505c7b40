// A reader for the part of the rich text format (RTF) that the program's manual uses: text in code
// page 1251 (and \uN), paragraphs and line breaks, bold, italic, underline, font sizes, alignment,
// indents and spacing, numbered and bulleted lists (the paragraph-numbering form). Everything else is
// skipped: font, colour and style tables, pictures, fields' instructions, unknown destinations.
// Malformed input never crashes: unbalanced braces are tolerated and nesting is bounded.
#pragma once

#include <QByteArray>

class QTextDocument;

class TRtfReader {
public:
    // Deepest group nesting that is read; deeper groups are skipped with their content.
    static constexpr int kMaxDepth = 64;
    // Items of one Qt list; a longer list of the document goes on in another list of the same look
    // (numbers start again from 1 there), which keeps the reading linear in the length of the list.
    static constexpr int kMaxListItems = 256;

    // Replaces the content of `doc` with the document. Returns false, leaving `doc` empty, when the
    // data does not start as RTF ("{\rtf").
    static bool Read(const QByteArray& rtf, QTextDocument& doc);
};
