#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>

#include "shell/bindings.h"

namespace tamo::shell::qt {

// The one object a page's web channel publishes: it answers the page-side
// binding script's calls from the bound services, for the application's own
// pages only.
class BindingObject : public QObject {
  Q_OBJECT

 public:
  BindingObject(QWebEnginePage* page, const Bindings* bindings, QObject* parent)
      : QObject(parent), page_(page), bindings_(bindings) {}

  // Returns {"result": value} or {"error": text} as JSON text.
  Q_INVOKABLE QString call(const QString& name, const QString& args_json);

 private:
  QPointer<QWebEnginePage> page_;
  const Bindings* bindings_;
};

}  // namespace tamo::shell::qt
