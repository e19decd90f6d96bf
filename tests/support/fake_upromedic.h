#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>

namespace testsupport {

/// The UPROMEDIC distributor's API version 2 on 127.0.0.1 with an ephemeral port: branches for
/// the master credentials, the pharmacy's sign-in per branch key, the documents list and one
/// document by reference. It records what it received and can be told to misbehave.
class FakeUpromedic {
public:
    struct Request {
        QString path;                   // without the query
        QMap<QString, QString> query;   // decoded values
        QMap<QString, QString> headers; // lower-case names
        QString target;                 // the path with its query as received
    };

    FakeUpromedic();
    ~FakeUpromedic();
    FakeUpromedic(const FakeUpromedic&) = delete;
    FakeUpromedic& operator=(const FakeUpromedic&) = delete;

    /// "http://127.0.0.1:<port>/v2".
    QString base_url() const;

    /// Master credentials for /grossistes, and the branches it lists (name → key).
    void set_master(const QString& username, const QString& password);
    void add_branch(const QString& name, const QString& api_key);
    /// The pharmacy account: sign-in succeeds with these on any listed branch key.
    void set_account(const QString& username, const QString& password);
    /// Expiry text given with the next tokens ("" leaves "expireDate" out).
    void set_token_expiry(const QString& iso);
    /// Tokens issued so far stop being accepted (the next document request gets 401).
    void revoke_tokens();

    /// A document: its header (a JSON object as text, listed by /officine/invoices) and the whole
    /// answer of /officine/invoices/byref (raw text, so tests can send malformed JSON).
    void add_document(const QString& reference, const QByteArray& header_json, const QByteArray& answer);

    /// Requests whose path ends with `path_suffix` get this status and body (until cleared).
    void answer(const QString& path_suffix, int status, const QByteArray& body = {});
    void clear_answers();
    /// Answers to paths ending with `path_suffix` wait this long before their headers.
    void set_stall(const QString& path_suffix, int seconds);

    QList<Request> requests() const;
    int logins() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
