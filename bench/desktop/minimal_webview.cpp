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
    // Marked like the app's page marks its first complete screen, so both are timed alike.
    view.setHtml("<!doctype html><title>minimal</title><p>Hello</p>"
                 "<script>performance.mark('lintel-main-screen')</script>");
    view.show();
    return app.exec();
}
