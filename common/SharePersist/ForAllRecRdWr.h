// Visitors run over every record of a write session (WriteSession::
// ForAllRecRdWr). Slot 0 is the filter, slot 1 the action; ForAllRecRdWr<T>
// filters on T's record class (variant 3 excluded) and hands the action a
// typed record. A visitor may erase the record it is given: the cursor has
// already moved on. Visitors run on the caller's thread inside its session.
#pragma once

#include "common/SharePersist/SharePersist.h"

class ForAllDbRdWr {
 public:
  virtual ~ForAllDbRdWr() = default;
  // True when the visitor acted on the record.
  virtual bool Visit(WriteSession& session, const SpKey128& key, SpRecordBase* record) = 0;
};

template <typename Record>
class ForAllRecRdWr : public ForAllDbRdWr {
 public:
  bool Visit(WriteSession& session, const SpKey128& key, SpRecordBase* record) final {
    if (!SpIsClass(record->objectClass, Record::kClass)) return false;
    return Act(session, key, static_cast<Record*>(record));
  }
  virtual bool Act(WriteSession& session, const SpKey128& key, Record* record) = 0;
};
