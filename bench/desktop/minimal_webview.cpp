// The baseline for the desktop benchmark: the least a Qt WebEngine window costs. One 720 x 820
// QWebEngineView showing a small static page, nothing else.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.setWindowTitle("minimal");
    view.resize(720, 820);
    view.setHtml("<!doctype html><title>minimal</title><p>Hello</p>");
    view.show();
    return app.exec();
}
