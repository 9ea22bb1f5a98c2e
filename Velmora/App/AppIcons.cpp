#include "Velmora/App/AppIcons.h"

#include <QImageReader>

#include "Velmora/Inventory/AppIcon.h"

namespace velmora {

QUrl AppIcons::source(const QString& subject) const {
    const auto file = appIconFile(subject.toStdString());
    if (!file) return {};
    // Only the header is read here; a file of no known format would fail in the view.
    const QString path = QString::fromStdString(*file);
    if (!QImageReader(path).canRead()) return {};
    return QUrl::fromLocalFile(path);
}

} // namespace velmora
