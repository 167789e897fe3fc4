// Every view of the gallery, laid out as it opens, in English and in Chinese, at the
// application's default font and at a 12-point one: each text gets the room it needs, no text
// lies over another, and every text lies where the view shows it without scrolling sideways,
// a device's long name and the computer's included.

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

QString shape(QSize size) { return QString("%1×%2").arg(size.width()).arg(size.height()); }
QString shape(const QRect& rect) { return QString("%1,%2 %3").arg(rect.x()).arg(rect.y()).arg(shape(rect.size())); }

// Where `widget` shows in `view`: a scrolling column shows across the width of its area and
// down as far as it goes.
QRect visibleRoom(const QWidget* widget, const QWidget* view) {
  for (const QWidget* parent = widget->parentWidget(); parent && parent != view; parent = parent->parentWidget()) {
    if (const auto* scroll = qobject_cast<const QScrollArea*>(parent)) {
      const QWidget* viewport = scroll->viewport();
      return QRect(viewport->mapTo(view, QPoint(0, 0)), QSize(viewport->width(), QWIDGETSIZE_MAX));
    }
  }
  return view->rect();
}

// The labels and buttons of `view` that show less than their text, lie over another one or
// lie outside what the view shows without scrolling sideways.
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
    // A wrapping text needs the height of its lines at the width it was given, and the width
    // of what it cannot break.
    if (label && label->wordWrap()) needed = QSize(label->minimumSizeHint().width(), label->heightForWidth(size.width()));
    if (const QRect room = visibleRoom(widget, &view), place = inView(widget, &view); !room.contains(place)) {
      found.push_back(QString("%1 lies at %2, outside %3").arg(describe(widget), shape(place), shape(room)).toStdString());
    }
    if (size.width() < needed.width() || size.height() < needed.height()) {
      found.push_back(QString("%1 is %2, needs %3").arg(describe(widget), shape(size), shape(needed)).toStdString());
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
