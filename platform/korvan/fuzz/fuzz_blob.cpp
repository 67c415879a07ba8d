// Fuzz target: stored blobs of every registered record, listed.
//
// Input: the first byte picks the rule family, the next two the record
// (among all that the plug-in directory registers), the rest is the payload
// as the kernel would hand it back, cut or zero-padded to the record's
// payload size (or longer, for records whose blobs grow).  Properties: no
// sanitizer report, and every listing is one line of plain text.  A listing
// may refuse a blob it cannot show; it must not misbehave on one.
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const uint16_t family = kvfuzz::families[data[0] % 4];
	kvfuzz::loader(family);
	const std::vector<const korvan::Record *> &records = korvan::registered_records();
	if (records.empty())
		return 0;
	const korvan::Record &record = *records[(data[1] | data[2] << 8) % records.size()];
	if (record.family != KV_FAMILY_UNSPEC && record.family != family)
		return 0;

	const size_t given = size - 3;
	const size_t payload = std::min<size_t>(std::max<size_t>(given, record.payload_size), 0xffff - KV_BLOB_HEADER_SIZE);
	std::vector<unsigned char> bytes(KV_BLOB_HEADER_SIZE + payload, 0);
	kv_blob header{};
	header.blob_size = static_cast<uint16_t>(bytes.size());
	std::snprintf(header.name, sizeof header.name, "%s", record.blob_name());
	header.revision = record.revision;
	std::memcpy(bytes.data(), &header, sizeof header);
	std::memcpy(bytes.data() + KV_BLOB_HEADER_SIZE, data + 3, std::min(given, payload));

	korvan::set_rule_family(family);
	try {
		korvan::BlobPtr blob = korvan::copy_blob(bytes.data(), bytes.size());
		const korvan::Kind kind = record.kind;
		const korvan::Record *listed = korvan::find_listing_record(kind, blob.get(), family);
		if (listed == nullptr)
			return 0;
		korvan::Rule rule;
		rule.family = family;
		korvan::BuiltExtension ext{listed, std::move(blob)};
		if (kind == korvan::Kind::match)
			rule.matches.push_back(std::move(ext));
		else
			rule.target = std::move(ext);
		kvfuzz::check_listings(rule);
	} catch (const kvfuzz::Refused &) {
	}
	return 0;
}
