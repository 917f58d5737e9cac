#include "shell/qt/qt_app.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMenu>
#include <QMetaObject>
#include <QPageLayout>
#include <QPageSize>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>
#include <QVariantMap>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/plain_log.h"
#include "base/strings.h"
#include "shell/asset_server.h"
#include "shell/bindings.h"
#include "shell/qt/binding_object.h"

namespace tamo::shell::qt {

namespace {

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The state shared by the application handle and its window handles. Work for
// the GUI thread is posted under `mu` only while `alive`, and `alive` is
// cleared under `mu` before the GUI objects go, so nothing posted can outlive
// them.
struct Core {
  std::mutex mu;
  std::condition_variable cv;
  bool alive = true;
  bool quit_done = false;
  // Lives on the GUI thread; posted work runs in its context. Made and released
  // by the application.
  std::unique_ptr<QObject> gui;
  QThread* gui_thread = nullptr;

  bool OnGuiThread() const { return QThread::currentThread() == gui_thread; }

  // False when the GUI side is gone and `fn` will never run.
  bool Post(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (!alive || !gui) return false;
    QMetaObject::invokeMethod(gui.get(), std::move(fn), Qt::QueuedConnection);
    return true;
  }
};

// What a window shows and the requests its pages made: written on the GUI
// thread, read from any thread.
struct WindowData {
  static constexpr size_t kMaxRequests = 500;

  mutable std::mutex mu;
  WindowState state;
  std::deque<NetworkRequest> requests;

  void AddRequest(NetworkRequest r) {
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
    if (requests.size() > kMaxRequests) requests.pop_front();
  }
};

const char* resourceType(QWebEngineUrlRequestInfo::ResourceType t) {
  using I = QWebEngineUrlRequestInfo;
  switch (t) {
    case I::ResourceTypeMainFrame:
      return "document";
    case I::ResourceTypeSubFrame:
      return "subdocument";
    case I::ResourceTypeStylesheet:
      return "stylesheet";
    case I::ResourceTypeScript:
      return "script";
    case I::ResourceTypeImage:
      return "image";
    case I::ResourceTypeFontResource:
      return "font";
    case I::ResourceTypeMedia:
      return "media";
    case I::ResourceTypeFavicon:
      return "favicon";
    case I::ResourceTypeXhr:
      return "xhr";
    case I::ResourceTypePing:
      return "ping";
    case I::ResourceTypeWorker:
    case I::ResourceTypeSharedWorker:
    case I::ResourceTypeServiceWorker:
      return "worker";
    case I::ResourceTypeWebSocket:
      return "websocket";
    default:
      return "other";
  }
}

// Notes every request of one page; changes none of them.
class RequestLog : public QWebEngineUrlRequestInterceptor {
 public:
  RequestLog(std::shared_ptr<WindowData> data, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), data_(std::move(data)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    data_->AddRequest({info.requestUrl().toString().toStdString(),
                       info.requestMethod().toStdString(), resourceType(info.resourceType()),
                       std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
  }

 private:
  std::shared_ptr<WindowData> data_;
};

// Keeps the window's size in its shared data.
class SizeWatch : public QObject {
 public:
  SizeWatch(std::shared_ptr<WindowData> data, QWidget* view)
      : QObject(view), data_(std::move(data)) {
    view->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() == QEvent::Resize) {
      auto* w = static_cast<QWidget*>(obj);
      std::lock_guard lk(data_->mu);
      data_->state.width = w->width();
      data_->state.height = w->height();
    }
    return false;
  }

 private:
  std::shared_ptr<WindowData> data_;
};

// Runs a script by indirect eval and reports its completion value as JSON
// text, or what it threw. The code enters as a string literal.
QString evaluationScript(const std::string& code) {
  return qs(
      "(function(){try{(0,eval)('0');}catch(e){return {noeval:true};}"
      "try{var v=(0,eval)(" +
      json::Literal(code) +
      ");var s;try{s=JSON.stringify(v);}catch(e){s=JSON.stringify(String(v));}"
      "return {ok:s===undefined?'null':s};}catch(e){"
      "return {error:(e!==null&&typeof e==='object'&&'message' in e)?"
      "((e.name?e.name+': ':'')+e.message):String(e)};}})()");
}

// A value the engine converted from the page, as JSON text.
std::string jsonText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return "null";
  const QByteArray wrapped =
      QJsonDocument(QJsonArray{QJsonValue::fromVariant(v)}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2).toStdString();  // without the array's brackets
}

// The engine reports console.info and console.debug at the level of
// console.log; this page script tags them so that their own level can be
// restored from the message. A tag ending in U+2063 was put in front of a
// string argument; one ending in U+2064 was added as an argument of its own,
// which the engine joins to the next with a space.
constexpr const char* kConsoleLevelScript =
    "(function(){['info','debug'].forEach(function(l){var o=console[l];"
    "if(typeof o!=='function')return;console[l]=function(){"
    "var a=Array.prototype.slice.call(arguments);"
    "if(typeof a[0]==='string')a[0]='\\u2063tamo-level:'+l+'\\u2063'+a[0];"
    "else a.unshift('\\u2063tamo-level:'+l+'\\u2064');"
    "return o.apply(console,a);};});})();";

// Takes the tag off `message`; the level it names, or null when untagged.
const char* untagLevel(QString& message) {
  static const QString tag = QChar(0x2063) + QStringLiteral("tamo-level:");
  if (!message.startsWith(tag)) return nullptr;
  for (const char* level : {"info", "debug"}) {
    const QString head = tag + QLatin1String(level);
    if (!message.startsWith(head) || message.size() <= head.size()) continue;
    const QChar end = message.at(head.size());
    if (end == QChar(0x2063)) {
      message.remove(0, head.size() + 1);
      return level;
    }
    if (end == QChar(0x2064)) {
      message.remove(0, head.size() + 1);
      if (message.startsWith(QLatin1Char(' '))) message.remove(0, 1);
      return level;
    }
  }
  return nullptr;
}

// Turns "/path" into the asset handler's URL; other text is taken as a URL.
QUrl resolveUrl(const std::string& url) {
  if (StartsWith(url, "/")) return QUrl(qs(std::string(kAssetOrigin) + url));
  return QUrl(qs(url));
}

Error goneError() { return NewError("the window is gone"); }

class QtWindow : public Window {
 public:
  QtWindow(std::string name, std::shared_ptr<Core> core, QWebEngineView* view,
           std::shared_ptr<WindowData> data)
      : name_(std::move(name)), core_(std::move(core)), view_(view), data_(std::move(data)) {}

  std::string Name() const override { return name_; }

  void ExecJS(std::string script) override {
    QPointer<QWebEngineView> view = view_;
    core_->Post([view, script = std::move(script)] {
      if (view) view->page()->runJavaScript(qs(script));
    });
  }

  void SetURL(std::string url) override {
    QPointer<QWebEngineView> view = view_;
    core_->Post([view, url = std::move(url)] {
      if (view) view->setUrl(resolveUrl(url));
    });
  }

  void Evaluate(std::string script, Reply done) override {
    onView(std::move(done), [script = std::move(script)](QWebEngineView* view, Reply done) {
      QPointer<QWebEngineView> guard = view;
      view->page()->runJavaScript(
          evaluationScript(script), QWebEngineScript::MainWorld,
          [guard, script, done = std::move(done)](const QVariant& v) {
            const QVariantMap m = v.toMap();
            if (m.contains(QStringLiteral("ok"))) {
              done(m.value(QStringLiteral("ok")).toString().toStdString());
            } else if (m.contains(QStringLiteral("error"))) {
              done(Fail(NewError(m.value(QStringLiteral("error")).toString().toStdString())));
            } else if (m.contains(QStringLiteral("noeval")) && guard) {
              // The page's content security policy forbids eval: run the code
              // as it is; the engine still gives its value, but not what it threw.
              guard->page()->runJavaScript(
                  qs(script), QWebEngineScript::MainWorld,
                  [done](const QVariant& value) { done(jsonText(value)); });
            } else {
              // The page went away (navigation, closing) before the script answered.
              done(Fail(NewError("the page gave no answer")));
            }
          });
    });
  }

  void Grab(std::optional<Rect> area, Reply done) override {
    onView(std::move(done), [area](QWebEngineView* view, Reply done) {
      QPixmap pm = view->grab();
      if (pm.isNull()) return done(Fail(NewError("the view could not be captured")));
      if (area) {
        const qreal dpr = pm.devicePixelRatio();
        const QRect want(qRound(area->x * dpr), qRound(area->y * dpr), qRound(area->width * dpr),
                         qRound(area->height * dpr));
        const QRect part = want.intersected(pm.rect());
        if (part.isEmpty()) return done(Fail(NewError("the area lies outside the view")));
        pm = pm.copy(part);
      }
      QByteArray png;
      QBuffer buf(&png);
      buf.open(QIODevice::WriteOnly);
      if (!pm.save(&buf, "PNG")) return done(Fail(NewError("the capture could not be encoded")));
      done(png.toStdString());
    });
  }

  void PrintToPdf(PdfOptions opts, Reply done) override {
    onView(std::move(done), [opts](QWebEngineView* view, Reply done) {
      const double m = opts.margin_inches;
      QPageLayout layout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(m, m, m, m),
                         QPageLayout::Inch);
      view->page()->printToPdf(
          [done = std::move(done)](const QByteArray& pdf) {
            if (pdf.isEmpty()) return done(Fail(NewError("the page could not be printed")));
            done(pdf.toStdString());
          },
          layout);
    });
  }

  WindowState State() const override {
    std::lock_guard lk(data_->mu);
    return data_->state;
  }

  std::vector<NetworkRequest> NetworkRequests() const override {
    std::lock_guard lk(data_->mu);
    return {data_->requests.begin(), data_->requests.end()};
  }

  void ClearNetworkRequests() override {
    std::lock_guard lk(data_->mu);
    data_->requests.clear();
  }

  // GUI thread only.
  QWebEngineView* View() const { return view_.data(); }

 private:
  // Runs `fn` with the view on the GUI thread; a window that is gone answers at once.
  void onView(Reply done, std::function<void(QWebEngineView*, Reply)> fn) {
    auto shared = std::make_shared<Reply>(std::move(done));
    QPointer<QWebEngineView> view = view_;
    bool posted = core_->Post([view, shared, fn = std::move(fn)] {
      if (!view) return (*shared)(Fail(goneError()));
      fn(view, std::move(*shared));
    });
    if (!posted) (*shared)(Fail(goneError()));
  }

  const std::string name_;
  std::shared_ptr<Core> core_;
  const QPointer<QWebEngineView> view_;
  std::shared_ptr<WindowData> data_;
};

using ConsoleFn = std::function<void(const ConsoleMessage&)>;

struct ConsoleSink {
  std::mutex mu;
  ConsoleFn fn;

  void Deliver(const ConsoleMessage& m) {
    ConsoleFn f;
    {
      std::lock_guard lk(mu);
      f = fn;
    }
    if (f) f(m);
  }
};

// A page that hands its console lines to the application.
class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QObject* parent, std::string window,
       std::shared_ptr<ConsoleSink> sink)
      : QWebEnginePage(profile, parent), window_(std::move(window)), sink_(std::move(sink)) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                const QString&) override {
    QString text = message;
    const char* name = level == WarningMessageLevel ? "warn"
                       : level == ErrorMessageLevel ? "error"
                                                    : "log";
    if (level == InfoMessageLevel) {
      if (const char* tagged = untagLevel(text)) name = tagged;
    }
    sink_->Deliver({window_, name, text.toStdString()});
  }

 private:
  std::string window_;
  std::shared_ptr<ConsoleSink> sink_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  SchemeHandler(std::shared_ptr<const AssetServer> assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (!assets_ || url.host() != QStringLiteral("app") || job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    AssetResponse r = assets_->Serve(url.path(QUrl::FullyDecoded).toStdString());
    if (r.status != 200) {
      // The engine offers no way to answer with a 404 status from a scheme handler.
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buf = new QBuffer(job);
    buf->setData(QByteArray(r.body.data(), static_cast<qsizetype>(r.body.size())));
    buf->open(QIODevice::ReadOnly);
    std::string mime = r.content_type.substr(0, r.content_type.find(';'));
    job->reply(QByteArray::fromStdString(mime), buf);
  }

 private:
  std::shared_ptr<const AssetServer> assets_;
};

class QtMenuItem : public MenuItem {
 public:
  QtMenuItem(std::string label, QAction* action) : label_(std::move(label)), action_(action) {}
  std::string Label() const override { return label_; }
  void OnClick(std::function<void()> fn) override {
    if (!action_) return;
    QObject::disconnect(action_, &QAction::triggered, nullptr, nullptr);
    QObject::connect(action_, &QAction::triggered, action_, [fn = std::move(fn)] {
      if (fn) fn();
    });
  }

 private:
  std::string label_;
  QPointer<QAction> action_;
};

class QtMenu : public Menu {
 public:
  QtMenu() : menu_(std::make_unique<QMenu>()) {}
  std::shared_ptr<MenuItem> Add(std::string label) override {
    QAction* action = menu_->addAction(qs(label));
    return std::make_shared<QtMenuItem>(std::move(label), action);
  }
  QMenu* Get() const { return menu_.get(); }
  void Destroy() { menu_.reset(); }

 private:
  std::unique_ptr<QMenu> menu_;
};

class QtTray : public SystemTray {
 public:
  QtTray() : tray_(std::make_unique<QSystemTrayIcon>()) {
    QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
          // The second click of a quick pair arrives as a double click.
          if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            Toggle();
          }
        });
  }

  void SetTooltip(std::string text) override { tray_->setToolTip(qs(text)); }

  void SetTemplateIcon(std::string_view png) override {
    QPixmap pm;
    pm.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()),
                    "PNG");
    QIcon icon(pm);
    icon.setIsMask(true);  // the template-image flag: the platform may tint it
    tray_->setIcon(icon);
  }

  void AttachWindow(std::shared_ptr<Window> window) override {
    window_ = std::dynamic_pointer_cast<QtWindow>(window);
  }
  void SetWindowOffset(int pixels) override { offset_ = pixels; }
  void SetMenu(std::shared_ptr<Menu> menu) override {
    menu_ = std::dynamic_pointer_cast<QtMenu>(menu);
    tray_->setContextMenu(menu_ ? menu_->Get() : nullptr);
  }

  void Show() { tray_->show(); }
  void Destroy() {
    tray_.reset();
    menu_.reset();
  }

  // Hides a visible attached window; places a hidden one next to the icon and shows it.
  void Toggle() {
    QWebEngineView* w = window_ ? window_->View() : nullptr;
    if (!w) return;
    if (w->isVisible()) {
      w->hide();
      return;
    }
    const QRect icon = tray_->geometry();
    QScreen* screen = nullptr;
    if (icon.isValid() && !icon.isEmpty()) screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QSize size = w->size();
    QPoint pos;
    if (icon.isValid() && !icon.isEmpty()) {
      pos.setX(icon.center().x() - size.width() / 2);
      pos.setY(icon.bottom() + 1 + offset_);
      // A tray at the bottom of the screen: open above the icon instead.
      if (pos.y() + size.height() > avail.bottom() + 1) {
        pos.setY(icon.top() - offset_ - size.height());
      }
    } else {
      // No tray geometry known (no tray host): the top-right corner of the screen.
      pos = QPoint(avail.right() + 1 - size.width() - offset_, avail.top() + offset_);
    }
    pos.setX(std::clamp(pos.x(), avail.left(),
                        std::max(avail.left(), avail.right() + 1 - size.width())));
    pos.setY(std::clamp(pos.y(), avail.top(),
                        std::max(avail.top(), avail.bottom() + 1 - size.height())));
    w->move(pos);
    w->show();
    w->raise();
    w->activateWindow();
  }

 private:
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::shared_ptr<QtWindow> window_;
  std::shared_ptr<QtMenu> menu_;
  int offset_ = 0;
};

// The toolkit's own messages go to the process log, one line each; a fatal
// one (no display to connect to, no platform plugin) ends the process with
// status 1 instead of aborting.
void logQtMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  std::string line;
  if (ctx.category && std::string_view(ctx.category) != "default") {
    line = std::string(ctx.category) + ": ";
  }
  line += msg.simplified().toStdString();
  PlainLog(line);
  if (type == QtFatalMsg) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// The transport expression of the page-side binding script: waits for the
// engine's channel transport, then yields the published binding object.
constexpr const char* kTransportExpr =
    "new Promise(function(res){function go(){if(window.qt&&qt.webChannelTransport){"
    "new QWebChannel(qt.webChannelTransport,function(ch){res(ch.objects.tamoBindings);});}"
    "else{setTimeout(go,5);}}go();})";

class QtApp : public Application, public std::enable_shared_from_this<QtApp> {
 public:
  QtApp(int& argc, char** argv, AppOptions opts) : opts_(std::move(opts)) {
    qInstallMessageHandler(logQtMessage);
    QWebEngineUrlScheme scheme(kAssetScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    qapp_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(qs(opts_.name));
    QApplication::setQuitOnLastWindowClosed(opts_.mac_terminate_after_last_window_closed);
    if (!opts_.icon.empty()) {
      QPixmap pm;
      pm.loadFromData(reinterpret_cast<const uchar*>(opts_.icon.data()),
                      static_cast<uint>(opts_.icon.size()), "PNG");
      QApplication::setWindowIcon(QIcon(pm));
    }

    core_ = std::make_shared<Core>();
    core_->gui = std::make_unique<QObject>();
    core_->gui_thread = QThread::currentThread();
    console_ = std::make_shared<ConsoleSink>();

    scheme_handler_ = std::make_unique<SchemeHandler>(opts_.assets, nullptr);
    profile_ = std::make_unique<QWebEngineProfile>();  // off the record: nothing is kept on disk
    profile_->installUrlSchemeHandler(kAssetScheme, scheme_handler_.get());

    // Names are known from the start so that pages created before Run get the
    // page-side script; the methods become callable once Run binds them.
    Bindings names;
    for (const auto& b : opts_.services) {
      if (b.service) names.Bind(*b.service, b.service->Methods());
    }
    binding_script_ = pageScript(names.Names());
  }

  // The GUI side is gone with Run's end; an application never run is torn
  // down here.
  ~QtApp() override {
    if (qapp_) teardown();
  }

  std::shared_ptr<Window> NewWebviewWindow(const WindowOptions& o) override {
    auto* view = views_.emplace_back(std::make_unique<QWebEngineView>()).get();
    auto* page = new Page(profile_.get(), view, o.name, console_);
    view->setPage(page);
    auto data = std::make_shared<WindowData>();
    data->state.title = o.title;
    page->setUrlRequestInterceptor(new RequestLog(data, page));
    new SizeWatch(data, view);
    QObject::connect(view, &QWidget::windowTitleChanged, view, [data](const QString& t) {
      std::lock_guard lk(data->mu);
      data->state.title = t.toStdString();
    });
    QObject::connect(page, &QWebEnginePage::urlChanged, view, [data](const QUrl& u) {
      std::lock_guard lk(data->mu);
      data->state.url = u.toString().toStdString();
    });
    QObject::connect(page, &QWebEnginePage::titleChanged, view, [data](const QString& t) {
      std::lock_guard lk(data->mu);
      data->state.page_title = t.toStdString();
    });
    {
      QWebEngineScript levels;
      levels.setName(QStringLiteral("tamo-console-levels"));
      levels.setInjectionPoint(QWebEngineScript::DocumentCreation);
      levels.setWorldId(QWebEngineScript::MainWorld);
      levels.setRunsOnSubFrames(true);
      levels.setSourceCode(QString::fromLatin1(kConsoleLevelScript));
      page->scripts().insert(levels);
    }
    if (o.frameless) view->setWindowFlag(Qt::FramelessWindowHint, true);
    view->setWindowTitle(qs(o.title));
    view->resize(o.width, o.height);
    if (o.background) {
      QColor c(o.background->r, o.background->g, o.background->b, o.background->a);
      page->setBackgroundColor(c);
      QPalette pal = view->palette();
      pal.setColor(QPalette::Window, c);
      view->setPalette(pal);
    }

    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("tamoBindings"),
                            new BindingObject(page, &bindings_, channel));
    page->setWebChannel(channel);
    if (!binding_script_.isEmpty()) {
      QWebEngineScript script;
      script.setName(QStringLiteral("tamo-bindings"));
      script.setInjectionPoint(QWebEngineScript::DocumentCreation);
      script.setWorldId(QWebEngineScript::MainWorld);
      script.setRunsOnSubFrames(false);
      script.setSourceCode(binding_script_);
      page->scripts().insert(script);
    }

    if (!o.url.empty()) {
      view->setUrl(resolveUrl(o.url));
      // Known at once, before the engine reports the navigation.
      std::lock_guard lk(data->mu);
      data->state.url = resolveUrl(o.url).toString().toStdString();
    }
    if (!o.hidden) view->show();

    {
      std::lock_guard lk(data->mu);
      data->state.width = view->width();
      data->state.height = view->height();
    }
    auto handle = std::make_shared<QtWindow>(o.name, core_, view, std::move(data));
    std::lock_guard lk(windows_mu_);
    windows_.push_back(handle);
    return handle;
  }

  std::shared_ptr<SystemTray> NewSystemTray() override {
    auto tray = std::make_shared<QtTray>();
    trays_.push_back(tray);
    return tray;
  }

  std::shared_ptr<Menu> NewMenu() override {
    auto menu = std::make_shared<QtMenu>();
    menus_.push_back(menu);
    return menu;
  }

  Error Run() override {
    // A service that fails to start ends the application as the event loop's
    // end would: a later Quit returns at once and the Qt objects are gone.
    if (Error err = StartServices(opts_.services, Context::Background(), bindings_)) {
      teardown();
      return err;
    }
    for (auto& t : trays_) t->Show();
    if (!quit_requested_) QApplication::exec();
    teardown();
    return {};
  }

  void Quit() override {
    if (core_->OnGuiThread()) {
      doQuit();
      return;
    }
    std::weak_ptr<QtApp> weak = weak_from_this();
    std::unique_lock lk(core_->mu);
    if (!core_->alive) return;
    QMetaObject::invokeMethod(
        core_->gui.get(),
        [weak] {
          if (auto self = weak.lock()) self->doQuit();
        },
        Qt::QueuedConnection);
    core_->cv.wait(lk, [&] { return core_->quit_done || !core_->alive; });
  }

  std::vector<std::shared_ptr<Window>> Windows() const override {
    std::lock_guard lk(windows_mu_);
    return {windows_.begin(), windows_.end()};
  }

  std::shared_ptr<Window> FindWindow(std::string_view name) const override {
    std::lock_guard lk(windows_mu_);
    for (const auto& w : windows_) {
      if (w->Name() == name) return w;
    }
    return nullptr;
  }

  void SetConsoleHandler(std::function<void(const ConsoleMessage&)> fn) override {
    std::lock_guard lk(console_->mu);
    console_->fn = std::move(fn);
  }

  std::string AssetOrigin() const override { return kAssetOrigin; }

 private:
  static QString pageScript(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Wrapped in a function so that other sites' pages get no globals from it.
    return QStringLiteral("(function(){if(location.protocol!=='%1:')return;\n")
               .arg(QLatin1String(kAssetScheme)) +
           QString::fromUtf8(f.readAll()) + QStringLiteral("\n") +
           qs(BindingScript(names, kTransportExpr)) + QStringLiteral("\n})();");
  }

  void doQuit() {
    quit_requested_ = true;
    QApplication::quit();
    {
      std::lock_guard lk(core_->mu);
      core_->quit_done = true;
    }
    core_->cv.notify_all();
  }

  // Runs on the GUI thread once the event loop has ended: nothing may be
  // posted from here on, then the Qt objects go in dependency order (pages
  // before their profile, everything before the QApplication).
  void teardown() {
    {
      std::lock_guard lk(core_->mu);
      core_->alive = false;
    }
    core_->cv.notify_all();
    SetConsoleHandler(nullptr);
    for (auto& t : trays_) t->Destroy();
    for (auto& m : menus_) m->Destroy();
    views_.clear();
    profile_.reset();
    scheme_handler_.reset();
    core_->gui.reset();
    qapp_.reset();
  }

  AppOptions opts_;
  // The Qt objects the application owns, in the order they are made; teardown
  // releases them in the reverse order.
  std::unique_ptr<QApplication> qapp_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ConsoleSink> console_;
  std::unique_ptr<SchemeHandler> scheme_handler_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::vector<std::unique_ptr<QWebEngineView>> views_;  // GUI thread only; each owns its page
  Bindings bindings_;
  QString binding_script_;
  std::atomic<bool> quit_requested_{false};

  // GUI thread only.
  std::vector<std::shared_ptr<QtTray>> trays_;
  std::vector<std::shared_ptr<QtMenu>> menus_;

  mutable std::mutex windows_mu_;
  std::vector<std::shared_ptr<QtWindow>> windows_;
};

}  // namespace

QString BindingObject::call(const QString& name, const QString& args_json) {
  json::Object reply;
  if (!page_ || page_->url().scheme() != QLatin1String(kAssetScheme)) {
    reply["error"] = "bound services are only available to the application's own pages";
    return qs(json::Write(reply));
  }
  json::Array args;
  auto parsed = json::Parse(args_json.toStdString());
  if (parsed && parsed->is_array()) {
    args = parsed->as_array();
  } else if (!args_json.isEmpty()) {
    reply["error"] = "arguments must be a JSON array";
    return qs(json::Write(reply));
  }
  auto result = bindings_->Call(name.toStdString(), args);
  if (result) {
    reply["result"] = *result;
  } else {
    reply["error"] = result.error().Text();
  }
  return qs(json::Write(reply));
}

std::shared_ptr<Application> NewApplication(int& argc, char** argv, AppOptions opts) {
  auto app = std::make_shared<QtApp>(argc, argv, std::move(opts));
  SetCurrentApplication(app);
  return app;
}

}  // namespace tamo::shell::qt
