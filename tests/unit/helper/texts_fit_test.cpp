// Every view of the gallery, laid out as it opens, in English and in Chinese, at the
// application's default font and at a 12-point one: each text gets the room it needs, and no
// text lies over another.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>

#include <string>
#include <vector>

#include "helper/views/gallery_views.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;

QString describe(const QWidget* widget) {
  QString text;
  if (const auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
  return QString("%1 \"%2\"").arg(widget->objectName(), text.left(40));
}

QRect inView(const QWidget* widget, const QWidget* view) {
  return QRect(widget->mapTo(view, QPoint(0, 0)), widget->size());
}

// The labels and buttons of `view` that show less than their text or lie over another one.
std::vector<std::string> misfits(QWidget& view) {
  std::vector<const QWidget*> texts;
  std::vector<std::string> found;
  for (const QWidget* widget : view.findChildren<QWidget*>()) {
    const auto* label = qobject_cast<const QLabel*>(widget);
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    if ((!label && !button) || !widget->isVisibleTo(&view)) continue;
    texts.push_back(widget);
    const QSize size = widget->size();
    QSize needed = widget->sizeHint();
    // A wrapping text needs no width of its own, only the height of its lines at the width
    // it was given.
    if (label && label->wordWrap()) needed = QSize(0, label->heightForWidth(size.width()));
    if (size.width() < needed.width() || size.height() < needed.height()) {
      found.push_back(QString("%1 is %2×%3, needs %4×%5")
                          .arg(describe(widget))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(needed.width())
                          .arg(needed.height())
                          .toStdString());
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      if (inView(texts[i], &view).intersects(inView(texts[j], &view))) {
        found.push_back((describe(texts[i]) + " lies over " + describe(texts[j])).toStdString());
      }
    }
  }
  return found;
}

class TextsFitTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    environment_.set("LANGUAGE", std::nullopt);
    defaultFont_ = QApplication::font();
    if (GetParam() > 0) {
      QFont font = defaultFont_;
      font.setPointSizeF(GetParam());
      QApplication::setFont(font);
    }
  }
  void TearDown() override { QApplication::setFont(defaultFont_); }

  EnvironmentGuard environment_;
  QFont defaultFont_;
};

TEST_P(TextsFitTest, EveryViewInEitherLanguage) {
  for (const char* locale : {"en_GB.UTF-8", "zh_CN.UTF-8"}) {
    environment_.set("LC_ALL", locale);
    int views = 0;
    gallery::forEachView([&](const QString& name, QWidget& view) {
      ++views;
      if (auto* menu = qobject_cast<QMenu*>(&view)) {
        menu->popup(QPoint(0, 0));
      } else {
        view.show();
      }
      QApplication::processEvents();
      for (const std::string& misfit : misfits(view)) ADD_FAILURE() << locale << " " << name.toStdString() << ": " << misfit;
      view.hide();
    });
    EXPECT_GT(views, 10) << locale;
  }
}

// 0 is the application's default font.
INSTANTIATE_TEST_SUITE_P(Fonts, TextsFitTest, ::testing::Values(0.0, 12.0));

}  // namespace
}  // namespace helper
