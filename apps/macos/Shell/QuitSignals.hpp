// SIGTERM and SIGINT turned into a signal on the main thread (through a self-pipe), so the
// application quits the same way as from its panel.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace mirevo {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers; one object per process.
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

 signals:
  void quitRequested(int signal);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace mirevo
