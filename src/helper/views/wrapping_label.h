#pragma once

// Texts broken into lines of a width, and a label that shows its text so at whatever width
// its layout gives it. A word-wrapping QLabel breaks at word boundaries alone: a word wider
// than its room, as a device's chosen name or a computer's name may be, either widens the
// label and the window around it, pushing the rest of a row out of sight, or is cut off where
// the label's width is fixed. Here a line breaks inside a word only where the word is wider
// than a whole line, so the window keeps its width and the whole text shows.

#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>

namespace helper {

// `text` in lines of at most `width` pixels in `font`, broken where a line may break and
// inside a word only where the word is wider than a whole line; a line feed of the text ends
// a line. A line holds at least one character, however narrow the width.
QStringList textLines(const QString& text, const QFont& font, int width);
// The same lines joined by line feeds, as a label or a dialog shows them.
QString inLines(const QString& text, const QFont& font, int width);

// Plain characters, as textLabel()'s, on as many lines as its width needs; it asks for no
// more width than its widest character.
class WrappingLabel : public QLabel {
 public:
  explicit WrappingLabel(const QString& text, QWidget* parent = nullptr);
  explicit WrappingLabel(QWidget* parent = nullptr) : WrappingLabel(QString(), parent) {}

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // What the margins take of the label's width and height.
  QSize extra() const;
  // The size of the text's lines at a width of `width` for the text.
  QSize linesSize(int width) const;
  QSize withMargins(QSize size) const;
  // The lines of the text at `width`. Layouts ask for the height at a width many times a
  // pass, and each time a label's text or font changes, so the last answer is kept.
  const QString& lines(int width) const;

  mutable QString linesText_;
  mutable QFont linesFont_;
  mutable int linesWidth_ = -1;
  mutable QString lines_;
};

}  // namespace helper
