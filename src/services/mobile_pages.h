#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

/// The mobile dashboard's HTML pages, built from plain records (no database, no server).
namespace mobile_pages {

/// Text made safe inside HTML content and attribute values.
QString escape(const QString& text);

/// 1234.5 → "1 234,50 DA" (space-grouped thousands, decimal comma).
QString money(double amount);

/// The login page; `error` (plain text) is shown in an `err` block when not empty.
QByteArray login(const QString& error = QString());
/// The figures page from a record keyed like MobileServer::kpis().
QByteArray figures(const QVariantMap& kpis);
/// The stock page from the low-stock and near-expiry lists.
QByteArray stock(const QVariantList& low, const QVariantList& expiring);
/// The debts page from the debtors list.
QByteArray dettes(const QVariantList& debtors);
/// The 404 page ("Introuvable").
QByteArray not_found();
/// The 405 page ("Method").
QByteArray method_not_allowed();

} // namespace mobile_pages
