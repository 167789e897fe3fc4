// zezudazudo-helper-gallery [--point-size N] <folder>: renders the request window, the pairing
// window, the main window and the tray menu in each of their states to PNG files in <folder>,
// without a host, in the language the environment chooses and, with --point-size, in an
// application font of N points, as a desktop set to larger text gives. For looking at the
// views, on any Qt platform.

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "helper/views/gallery_views.h"
#include "helper/views/main_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  double points = 0;
  if (argc == 4 && std::string(argv[1]) == "--point-size") {
    points = std::strtod(argv[2], nullptr);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || points < 0 || points > 72) {
    std::fprintf(stderr, "usage: zezudazudo-helper-gallery [--point-size N] <folder>\n");
    return 2;
  }
  if (points > 0) {
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    QApplication::setFont(font);
  }
  QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(".")) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  bool ok = true;
  helper::gallery::forEachView([&](const QString& name, QWidget& view) {
    // Laid out as on the screen, where every text's size has reached its window.
    view.show();
    QApplication::processEvents();
    if (auto* main = qobject_cast<helper::MainWindow*>(&view)) {
      // Tall enough for every section, which the window itself scrolls through.
      const QScrollBar* bar = main->findChild<QScrollArea*>()->verticalScrollBar();
      for (int i = 0; i < 3 && bar->maximum() > 0; ++i) {
        main->resize(main->width(), main->height() + bar->maximum());
        QApplication::processEvents();
      }
    }
    const QString path = folder.filePath(name + ".png");
    if (!view.grab().save(path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      ok = false;
    }
  });
  return ok ? 0 : 1;
}
