// The sales service with its transaction taken away: every statement of a sale commits on its own.
// Linked into a copy of the crash child to prove the crash checks catch a half-written sale.
#include "database/database.h"

namespace {

class NoTransaction {
public:
    explicit NoTransaction(Database&) {}
    void commit() {}
    void rollback() {}
};

} // namespace

#define Transaction NoTransaction
#include "services/sales.cpp"
