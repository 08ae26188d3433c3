/*
 * Checks that DiagnoseRecordLine gives a reason only for a dropped line that is not blank.
 */
#include "mwdb/record_line.h"

#include <gtest/gtest.h>

namespace {

TEST(DiagnoseTest, ReasonOnlyForDroppedLinesThatAreNotBlank) {
  // Five fields, one short of the six needed, so the line is dropped with a reason.
  EXPECT_NE(DiagnoseRecordLine("A|1|2|3|4").reason, "");
  EXPECT_EQ(DiagnoseRecordLine("   ").reason, "");
  EXPECT_TRUE(DiagnoseRecordLine("   ").dropped);
  EXPECT_EQ(DiagnoseRecordLine("Demo.Dropper.A|733|464C457F|7C3D9E0A5B11F2E4|A8E2F05C3B7D6E19|6f1ed002ab5595859014ebf0951522d9b5c8a2e1").reason, "");
}

}  // namespace
