#include "shell/Acknowledgements.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>

namespace halvorn::app {

namespace {
constexpr int scrollMinimumWidth = 480;
constexpr int scrollMinimumHeight = 360;
}  // namespace

QString licenseText(const QString& folder, const QString& file) {
  if (file.isEmpty() || file.contains('/')) return {};
  QFile text(folder + "/" + file);
  if (!text.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = text.readAll();
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return {};
  return decoded;
}

std::vector<Acknowledgement> acknowledgements(const QString& folder) {
  std::vector<Acknowledgement> entries;
  QFile index(folder + "/entries.tsv");
  if (!index.open(QIODevice::ReadOnly | QIODevice::Text)) return entries;
  while (!index.atEnd()) {
    const QStringList fields = QString::fromUtf8(index.readLine()).trimmed().split('\t');
    if (fields.size() != 3) continue;
    entries.push_back({fields[0], fields[1], licenseText(folder, fields[2])});
  }
  return entries;
}

QString acknowledgementsFolder() { return QCoreApplication::applicationDirPath() + "/acknowledgements"; }

AcknowledgementsWindow::AcknowledgementsWindow(const std::vector<Acknowledgement>& entries, QWidget* parent)
    : QWidget(parent, Qt::Window) {
  setObjectName("acknowledgements");
  setWindowTitle(tr("Acknowledgements"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setMinimumSize(scrollMinimumWidth, scrollMinimumHeight);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setSpacing(18);
  column->setContentsMargins(20, 20, 20, 20);
  auto* intro = new QLabel(tr("Halvorn uses the following open-source software."));
  intro->setTextFormat(Qt::PlainText);
  column->addWidget(intro);
  for (const auto& entry : entries) {
    auto* block = new QVBoxLayout;
    block->setSpacing(6);
    auto* name = new QLabel(entry.name);
    name->setTextFormat(Qt::PlainText);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    block->addWidget(name);
    const QUrl url(entry.url, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty()) {
      auto* link =
          new QLabel(QString("<a href=\"%1\">%2</a>")
                         .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), entry.url.toHtmlEscaped()));
      link->setTextFormat(Qt::RichText);
      link->setOpenExternalLinks(true);
      block->addWidget(link);
    }
    auto* license = new QLabel(entry.license);
    license->setTextFormat(Qt::PlainText);
    license->setTextInteractionFlags(Qt::TextSelectableByMouse);
    license->setWordWrap(true);
    QFont mono = license->font();
    mono.setFamily("monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    license->setFont(mono);
    block->addWidget(license);
    column->addLayout(block);
  }
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
}

}  // namespace halvorn::app
