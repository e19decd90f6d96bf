#pragma once

#include "ui/page.h"

#include <QString>
#include <QStringList>

/// The sidebar's pages, in sidebar order. Each entry is built by create_page; pages not built
/// yet are a plain placeholder.
namespace page_factory {

/// Stable keys of the 18 entries; the first 13 are shown to every user, the rest to administrators.
const QStringList& keys();
/// French sidebar label of a key (translated by the caller).
QString label(const QString& key);
/// Builds the page for a key.
Page* create_page(const QString& key, const PageContext& ctx, QWidget* parent);

} // namespace page_factory
