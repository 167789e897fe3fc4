// Texts in lines of a width, as the views' wrapping labels, the removal question and the
// tray menu's tool tips show them: every line fits, the lines hold the whole text, and a word
// breaks only where it is wider than a line, starting where it stands.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QStringList>

#include "helper/views/wrapping_label.h"

namespace helper {
namespace {

QString withoutSpaces(QString text) {
  text.removeIf([](QChar character) { return character.isSpace(); });
  return text;
}

TEST(TextLinesTest, BreakInsideAWordOnlyWhereItIsWiderThanALine) {
  const QFont font = QApplication::font();
  const QFontMetricsF metrics(font);
  const QString longWord = "AnnasMacBookProThatSheNamedAfterEveryRoomOfTheHouseSheGrewUpIn";
  const struct {
    const char* what;
    QString text;
    int width;
  } cases[] = {
      {"words", "Anna's very long MacBook Pro that she named after every room", 150},
      {"one long word", longWord, 150},
      {"a long word after short ones", "Paired with " + longWord + " today", 150},
      {"Chinese around a long word", "已与“" + longWord + "”配对", 150},
      {"Chinese", "连接自己的设备时可以打开，这样没人在电脑旁边也能连上。", 100},
      {"line feeds", "Office\n\nHome iPad", 1000},
      {"no room", "ab cd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QStringList lines = textLines(c.text, font, c.width);
    EXPECT_EQ(withoutSpaces(lines.join("")), withoutSpaces(c.text));
    for (const QString& line : lines) {
      // A line too narrow for any character still holds one.
      if (line.size() > 1) {
        EXPECT_LE(metrics.horizontalAdvance(line), c.width) << line.toStdString();
      }
    }
    // A word that fits a line is never broken.
    for (const QString& word : c.text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
      if (metrics.horizontalAdvance(word) > c.width || !word.isSimpleText()) continue;
      bool whole = false;
      for (const QString& line : lines) whole = whole || line.split(u' ').contains(word);
      EXPECT_TRUE(whole) << word.toStdString() << " in " << lines.join(" | ").toStdString();
    }
  }

  // The long word starts on the line of the words before it, and a line feed ends a line.
  EXPECT_TRUE(textLines("Paired with " + longWord, font, 150).first().startsWith("Paired with Annas"));
  EXPECT_TRUE(textLines("已与“" + longWord + "”配对", font, 150).first().startsWith("已与“Annas"));
  EXPECT_EQ(textLines("Office\n\nHome iPad", font, 1000), (QStringList{"Office", "", "Home iPad"}));
  EXPECT_EQ(textLines("ab cd", font, 0), (QStringList{"a", "b", "c", "d"}));
  EXPECT_EQ(textLines("", font, 100), QStringList{""});
}

}  // namespace
}  // namespace helper
