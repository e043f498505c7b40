// The About box: product name, version, copyright and the support address over the tinted logo.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QImage>

#include <memory>

namespace Ui {
class TAboutBox;
}

// A panel with a lowered outer and a raised inner bevel.
class TBevelPanel : public QFrame {
    Q_OBJECT

public:
    explicit TBevelPanel(QWidget* parent = nullptr) : QFrame(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* parent = nullptr);
    ~TAboutBox() override;

    // Focuses the OK button and shows the box modally; returns the modal result.
    int Execute();

    // The caption of the version label ("Version 2.09"); the support archive's version line reads it.
    static QString VersionText();

    // Multiply blend: every colour component becomes C * F / 255 (integer quotient), so white turns
    // into the face colour and black stays black.
    static QImage TintLogo(const QImage& logo, const QColor& face);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    bool FormKeyPress(QChar key);

    std::unique_ptr<Ui::TAboutBox> ui;
};
