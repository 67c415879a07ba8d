// The IPv4 SNAT blob grows by one range per --to-source.  Kernels up to
// 2.6.10 take several ranges, so these tests pretend to run on one; the
// host must keep working on the reallocated blob each time.
#include "../nat_range.hpp"
#include "plugin_harness.hpp"

namespace {

constexpr int LINUX_2_6_10 = 0x2060a;

korvan::Rule build_ipv4(const std::string &line) { return kvtest::build(line, KV_FAMILY_IPV4); }

const kv_blob &target_blob(const korvan::Rule &rule) { return *rule.target->blob; }

uint32_t range_count(const korvan::Rule &rule) { return nat::blob_range_count(&target_blob(rule)); }

const nat::ipv4_range &range(const korvan::Rule &rule, size_t i) { return nat::blob_ranges(&target_blob(rule))[i]; }

uint32_t ip(const char *text) { return korvan_numeric_to_ipaddr(text)->s_addr; }

class OldKernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ = kernel_version;
		kernel_version = LINUX_2_6_10;
	}
	void TearDown() override { kernel_version = saved_; }

private:
	int saved_ = 0;
};

TEST_F(OldKernel, ThreeRangesGrowTheBlobAndAllAreListed)
{
	korvan::Rule rule = build_ipv4("-p tcp -j SNAT --to-source 10.0.0.1 --random"
				       " --to-source 10.0.0.2-10.0.0.3:1000-2000 --to-source :40000 --persistent");
	EXPECT_EQ(target_blob(rule).blob_size, 32 + 4 + 3 * 16 + 4);
	ASSERT_EQ(range_count(rule), 3u);

	const nat::ipv4_range &first = range(rule, 0);
	EXPECT_EQ(first.flags, nat::RANGE_MAP_ADDRESSES | nat::RANGE_RANDOM | nat::RANGE_PERSISTENT);
	EXPECT_EQ(first.min_addr, ip("10.0.0.1"));
	EXPECT_EQ(first.max_addr, ip("10.0.0.1"));

	const nat::ipv4_range &second = range(rule, 1);
	EXPECT_EQ(second.flags, nat::RANGE_MAP_ADDRESSES | nat::RANGE_MAP_PORTS);
	EXPECT_EQ(second.min_addr, ip("10.0.0.2"));
	EXPECT_EQ(second.max_addr, ip("10.0.0.3"));
	EXPECT_EQ(ntohs(second.min_port), 1000);
	EXPECT_EQ(ntohs(second.max_port), 2000);

	const nat::ipv4_range &third = range(rule, 2);
	EXPECT_EQ(third.flags, nat::RANGE_MAP_PORTS);
	EXPECT_EQ(third.min_addr, 0u);
	EXPECT_EQ(ntohs(third.min_port), 40000);

	EXPECT_EQ(korvan::rule_print_text(rule, true),
		  " to:10.0.0.1 random persistent 10.0.0.2-10.0.0.3:1000-2000 :40000");
	EXPECT_EQ(korvan::rule_save_text(rule), " -p tcp -j SNAT --to-source 10.0.0.1 --random --persistent"
						" --to-source 10.0.0.2-10.0.0.3:1000-2000 --to-source :40000");
	// One snat statement cannot hold three ranges.
	EXPECT_FALSE(korvan::rule_translate_text(rule, true).has_value());

	// The save text builds the same three ranges again.
	korvan::Rule again = build_ipv4(korvan::rule_save_text(rule));
	std::string why;
	EXPECT_TRUE(korvan::same_blobs(rule, again, &why)) << why;
	EXPECT_EQ(target_blob(again).blob_size, target_blob(rule).blob_size);
}

TEST_F(OldKernel, SecondRangeGrowsTheBlobFrom56To72Bytes)
{
	korvan::Rule one = build_ipv4("-j SNAT --to-source 10.0.0.1");
	EXPECT_EQ(target_blob(one).blob_size, 56);
	korvan::Rule two = build_ipv4("-j SNAT --to-source 10.0.0.1 --to-source 10.0.0.2");
	EXPECT_EQ(target_blob(two).blob_size, 72);
	EXPECT_EQ(range_count(two), 2u);
	EXPECT_EQ(range(two, 1).min_addr, ip("10.0.0.2"));
	// The bytes past the last range are zero, not left over from realloc.
	const auto *bytes = reinterpret_cast<const unsigned char *>(&target_blob(two));
	for (size_t i = 32 + 4 + 2 * 16; i < 72; ++i)
		EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

} // namespace
