// The RTF reader with Qt's text layout (offscreen platform): any bytes are read into a document the way
// the help window reads its manual, then the document is laid out at the window's width.
#include <QAbstractTextDocumentLayout>
#include <QByteArray>
#include <QGuiApplication>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>

#include "ui/RtfReader.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "qt.qpa.*=false");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray rtf = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QTextDocument doc;
    doc.documentLayout(); // laid out as the window's document is, while it is built
    doc.setTextWidth(619);
    const bool read = TRtfReader::Read(rtf, doc);
    FUZZ_CHECK(read || doc.isEmpty()); // a refused document leaves nothing behind
    doc.documentLayout()->documentSize();
    return 0;
}
