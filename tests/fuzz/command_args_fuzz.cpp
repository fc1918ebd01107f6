// The strict command-argument reader: any argument text, read as each value type and as a record.
#include <array>

#include "fuzz_support.hpp"
#include "utils/args.hpp"

namespace {

// A sample record for the reader: `a` is required and `b` may be absent. Decoding stops at the
// first step that fails and hands that step's own error up.
struct Pair {
  std::string a;
  std::optional<std::int64_t> b;
  static tervia::Expected<Pair, std::string> decode(const tervia::json& v) {
    static constexpr std::array<std::string_view, 2> fields{"a", "b"};
    auto reader = tervia::RecordReader::open(v, "struct Pair", fields);
    if (!reader) return tervia::unexpected(std::move(reader).error());
    auto a = reader->required<std::string>("a");
    if (!a) return tervia::unexpected(std::move(a).error());
    auto b = reader->optional<std::int64_t>("b");
    if (!b) return tervia::unexpected(std::move(b).error());
    return Pair{std::move(*a), *b};
  }
};

template <class T>
void read_all(const tervia::CommandArgs& args, std::string_view key) {
  auto r = args.required<T>(key);
  // Refusing a value is a normal outcome for arbitrary input; what aborts the run is a refusal
  // whose message is empty.
  if (!r) FUZZ_CHECK(!r.error().empty());
  auto o = args.optional<T>(key);
  if (!o) FUZZ_CHECK(!o.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = tervia::CommandArgs::parse("fuzz_command", tervia::fuzz::as_view(data, size));
  // Each key is read as every type, so a value that suits one read is also put to the reads it
  // does not suit.
  for (std::string_view key : {"text", "limit", "id", "pair", "a"}) {
    read_all<std::string>(args, key);
    read_all<bool>(args, key);
    read_all<std::int64_t>(args, key);
    read_all<std::uint64_t>(args, key);
    read_all<double>(args, key);
    read_all<tervia::json>(args, key);
    read_all<Pair>(args, key);
  }
  (void)tervia::describe_json(args.raw());
  return 0;
}
