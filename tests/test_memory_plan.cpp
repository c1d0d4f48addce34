/*
 * Checks the memory plans for packing and unpacking against fixed byte counts. Packing cases fill
 * a PackingPlan, reserve into a fresh BlockState and PackingMemory, then compare table sizes and
 * offsets; unpacking starts from a block size alone. A separate walk follows the shrinking block
 * sizes down to zero.
 */
#include <gtest/gtest.h>

#include "codec/memory_plan.h"
#include "format/params.h"

namespace qep {
namespace {

TEST(MemoryPlan, AreaSizesAndTables) {
  struct Case {
    uint32_t block_size;
    bool analysis_off;
    uint64_t area;
    size_t block_info;
  };
  // The areas fit 8 * u + 263192 and the entry counts u / 2048 + 1, where u is 2621440 (block size
  // plus a quarter), 2097152 and 0.
  const Case cases[] = {{2097152, false, 21234712, 1281},
                        {2097152, true, 17040408, 1025},
                        {0, false, 263192, 1}};
  for (const Case& c : cases) {
    PackingPlan plan{c.block_size, c.analysis_off, false, 3, 10000000};
    BlockState block;
    PackingMemory mem;
    ASSERT_TRUE(reserve_packing_memory(plan, block, mem).ok());
    EXPECT_EQ(mem.area_bytes, c.area);
    EXPECT_EQ(block.block_info.size(), c.block_info);
    // The block buffer and the bucket table sit at their fixed distances.
    const uint64_t a = mem.unit;
    EXPECT_EQ(block.block_buffer - mem.area.get(), static_cast<ptrdiff_t>(7 * a + 1040));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(mem.sort.buckets) - mem.area.get(),
              static_cast<ptrdiff_t>(8 * a + 1040));
    EXPECT_EQ(mem.memory_used,
              c.area + block.file_info.size() * sizeof(FileInfo) + c.block_info * sizeof(BlockInfo));
  }
}

TEST(MemoryPlan, FileInfoFirstCapacity) {
  const auto records = [](uint32_t files, uint64_t total) {
    PackingPlan plan{kDefaultBlockSize, false, false, files, total};
    BlockState block;
    PackingMemory mem;
    // EXPECT, because a failing ASSERT returns no value and this lambda must return a count.
    EXPECT_TRUE(reserve_packing_memory(plan, block, mem).ok());
    return block.file_info.size();
  };
  EXPECT_EQ(records(1, 5000000), 0u);     // one file larger than the block
  EXPECT_EQ(records(100, 1000000), 100u);  // all files fit: at most all of them
  EXPECT_EQ(records(10, 10u << 20), 4u);   // two files a block, doubled
}

TEST(MemoryPlan, ShrinkSequence) {
  std::vector<uint32_t> seq;
  // Ends only when shrinking reaches 0. Counted in 2048s, the expected sizes are 1024, 767, 575,
  // 431 and at last 3, 2, 1; 767 is one below exact three quarters.
  for (uint32_t s = 2097152; s != 0; s = shrink_block_size(s)) seq.push_back(s);
  ASSERT_GE(seq.size(), 4u);
  EXPECT_EQ(seq[1], 1570816u);
  EXPECT_EQ(seq[2], 1177600u);
  EXPECT_EQ(seq[3], 882688u);
  EXPECT_EQ(seq.back(), 2048u);
  EXPECT_EQ(seq[seq.size() - 2], 4096u);
  EXPECT_EQ(seq[seq.size() - 3], 6144u);
}

TEST(MemoryPlan, UnpackingSizes) {
  BlockState block;
  UnpackingMemory mem;
  ASSERT_TRUE(reserve_unpacking_memory(kDefaultBlockSize, block, mem).ok());
  EXPECT_EQ(block.file_info.size(), 16u);
  EXPECT_EQ(block.block_info.size(), 1025u);
  // 10486800 is 5 * 2097152 + 1040.
  EXPECT_EQ(mem.memory_used, 10486800u + 16 * sizeof(FileInfo) + 1025 * sizeof(BlockInfo));
}

}  // namespace
}  // namespace qep
