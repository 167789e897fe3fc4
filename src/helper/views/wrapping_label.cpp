#include "helper/views/wrapping_label.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <optional>

namespace helper {

namespace {

// Where a text may break and where a line must end, in a text of the words of one paragraph.
struct Words {
  explicit Words(const QString& text) : text_(text), breaks_(QTextBoundaryFinder::Line, text) {}
  // The next word with the spaces after it, or none at the end; `last` says whether a line
  // must end after it.
  std::optional<QString> next(bool& last) {
    qsizetype to;
    do {
      to = breaks_.toNextBoundary();
    } while (to == from_);
    if (to < 0) return std::nullopt;
    last = breaks_.boundaryReasons().testFlag(QTextBoundaryFinder::MandatoryBreak);
    QString word = text_.mid(from_, to - from_);
    from_ = to;
    return word;
  }

 private:
  const QString& text_;
  QTextBoundaryFinder breaks_;
  qsizetype from_ = 0;
};

QString withoutTrailingSpaces(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && text[end - 1].isSpace()) --end;
  return text.left(end);
}

}  // namespace

QStringList textLines(const QString& text, const QFont& font, int width) {
  const QFontMetricsF metrics(font);
  const qreal room = std::max(width, 0);
  QStringList lines;
  QString line;
  // The width of `line`, the spaces after its last word included.
  qreal filled = 0;
  const auto endLine = [&] {
    lines.push_back(line.trimmed());
    line.clear();
    filled = 0;
  };
  for (const QString& paragraph : text.split(u'\n')) {
    Words words(paragraph);
    bool last = false;
    while (const std::optional<QString> word = words.next(last)) {
      const qreal wide = metrics.horizontalAdvance(withoutTrailingSpaces(*word));
      if (filled + wide <= room) {
        line += *word;
        filled += metrics.horizontalAdvance(*word);
      } else if (wide <= room) {
        endLine();
        line = *word;
        filled = metrics.horizontalAdvance(*word);
      } else {
        // Wider than a whole line: it starts where it is and breaks where each line ends, as
        // one moved to a line of its own would break all the same, leaving a short line
        // behind it.
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, *word);
        const qsizetype first = characters.toNextBoundary();
        if (!line.isEmpty() && filled + metrics.horizontalAdvance(word->left(first)) > room) endLine();
        QTextLayout layout(*word, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QString piece;
        for (QTextLine part = layout.createLine(); part.isValid(); part = layout.createLine()) {
          if (!piece.isEmpty()) {
            line += piece;
            endLine();
          }
          part.setLineWidth(room - filled);
          piece = word->mid(part.textStart(), part.textLength());
        }
        layout.endLayout();
        line += piece;
        filled += metrics.horizontalAdvance(piece);
      }
      if (last) endLine();
    }
    if (!last) endLine();
  }
  return lines;
}

QString inLines(const QString& text, const QFont& font, int width) {
  return textLines(text, font, width).join(u'\n');
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  // Marks the label as one whose height follows its width, for the layouts and for those
  // that ask whether it wraps.
  setWordWrap(true);
}

QSize WrappingLabel::extra() const {
  const QMargins margins = contentsMargins();
  const int inner = 2 * margin();
  return {margins.left() + margins.right() + inner, margins.top() + margins.bottom() + inner};
}

const QString& WrappingLabel::lines(int width) const {
  if (width != linesWidth_ || text() != linesText_ || font() != linesFont_) {
    lines_ = inLines(text(), font(), width);
    linesText_ = text();
    linesFont_ = font();
    linesWidth_ = width;
  }
  return lines_;
}

QSize WrappingLabel::linesSize(int width) const {
  const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX),
                                                  static_cast<int>(alignment()), lines(width));
  return bounds.size();
}

QSize WrappingLabel::withMargins(QSize size) const { return (size + extra()).expandedTo(minimumSize()); }

QSize WrappingLabel::sizeHint() const {
  // As a wrapping QLabel asks: lines of about 80 characters, or of a half or a quarter of
  // that while the text takes only a line or two there.
  const int line = fontMetrics().lineSpacing();
  const int tried = std::min(fontMetrics().averageCharWidth() * 80, maximumWidth() - extra().width());
  QSize size = linesSize(tried);
  if (size.height() < 4 * line && size.width() > tried / 2) size = linesSize(tried / 2);
  if (size.height() < 2 * line && size.width() > tried / 4) size = linesSize(tried / 4);
  return withMargins(size);
}

QSize WrappingLabel::minimumSizeHint() const {
  // Every character on a line of its own gives the widest of them; the height is a line's.
  return withMargins({linesSize(0).width(), fontMetrics().height()});
}

int WrappingLabel::heightForWidth(int width) const {
  return withMargins(linesSize(width - extra().width())).height();
}

void WrappingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const int inner = margin();
  const QRect room = contentsRect().adjusted(inner, inner, -inner, -inner);
  const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
  style()->drawItemText(&painter, room, static_cast<int>(align), palette(), isEnabled(),
                        lines(room.width()), foregroundRole());
}

}  // namespace helper
