// Guards the bound on the stand-ins' records: a long run keeps the newest
// entries, in order, and never more than the bound.
#include "zelutils/bounded_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BoundedRecordTest, KeepRecord_DropsTheOlderHalfAtTheBound) {
  std::vector<int> record;
  const int total = static_cast<int>(zel::standin::kMaxRecords) + 10;
  for (int i = 0; i < total; ++i) {
    zel::standin::keep_record(record, i);
    ASSERT_LE(record.size(), zel::standin::kMaxRecords);
  }
  EXPECT_EQ(record.back(), total - 1);
  EXPECT_EQ(record.front(), static_cast<int>(zel::standin::kMaxRecords / 2));
  for (size_t i = 1; i < record.size(); ++i) {
    ASSERT_EQ(record[i], record[i - 1] + 1);
  }
}

}  // namespace
