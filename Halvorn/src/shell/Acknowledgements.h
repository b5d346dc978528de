#pragma once
// The open-source software the program links, each with its address and licence text. The
// texts are the Debian copyright files of the linked libraries, copied beside the program
// when it is built ("acknowledgements/": an index "entries.tsv" of name, address and file).

#include <QString>
#include <QWidget>
#include <vector>

namespace halvorn::app {

struct Acknowledgement {
  QString name;
  QString url;
  QString license;
};

// The text of `file` in the acknowledgements folder as UTF-8; empty when missing or not UTF-8.
QString licenseText(const QString& folder, const QString& file);
// The entries of the folder's index, in its order.
std::vector<Acknowledgement> acknowledgements(const QString& folder);
// The folder beside the running program.
QString acknowledgementsFolder();

class AcknowledgementsWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit AcknowledgementsWindow(const std::vector<Acknowledgement>& entries, QWidget* parent = nullptr);
};

}  // namespace halvorn::app
