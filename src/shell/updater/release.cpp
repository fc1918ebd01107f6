/*
 * Turns the update server's JSON text into a Release. The version is mandatory and must parse as a
 * semantic version, while notes and date are taken when they are strings. The package comes from
 * the entry for the given platform or, when there is no "platforms" key, from the top level. A
 * malformed package fails the whole parse, but a platform that is not listed does not.
 */
#include "shell/updater/release.hpp"

#include "utils/json.hpp"
#include "utils/try.hpp"

namespace tervia::shell::updater {
namespace {

// A value of another type counts as absent: "notes": null is accepted, while a numeric "version"
// is reported as missing.
std::optional<std::string> optional_text(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Expected<ReleasePackage, std::string> package_of(const ojson& obj, const std::string& where) {
  auto url = obj.find("url");
  auto signature = obj.find("signature");
  if (url == obj.end() || !url->is_string() || url->get<std::string>().empty())
    return unexpected(where + " has no \"url\"");
  if (signature == obj.end() || !signature->is_string() || signature->get<std::string>().empty())
    return unexpected(where + " has no \"signature\"");
  return ReleasePackage{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

Expected<Release, std::string> parse_release(std::string_view json_text, std::string_view platform_key) {
  auto parsed = parse_ojson(json_text);
  if (!parsed || !parsed->is_object()) return unexpected(std::string("the release description is not a JSON object"));
  const ojson& root = *parsed;

  auto version = optional_text(root, "version");
  if (!version) return unexpected(std::string("the release description has no \"version\""));
  std::string_view text = *version;
  // One leading "v" is dropped: "v1.4.0" is parsed and kept as "1.4.0", while the error text
  // quotes the server's spelling.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto semver = SemVer::parse(text);
  if (!semver) return unexpected("the release version " + *version + " is not a semantic version");

  Release release;
  release.version = *semver;
  release.version_text = std::string(text);
  release.notes = optional_text(root, "notes");
  release.pub_date = optional_text(root, "pub_date");

  if (auto platforms = root.find("platforms"); platforms != root.end()) {
    if (!platforms->is_object()) return unexpected(std::string("\"platforms\" is not an object"));
    auto entry = platforms->find(std::string(platform_key));
    // An unlisted platform leaves the package empty without looking at a top-level "url";
    // Updater::check reports it, and only if the release is newer.
    if (entry != platforms->end()) {
      if (!entry->is_object()) return unexpected("the platform " + std::string(platform_key) + " is not an object");
      release.package = TRY(package_of(*entry, "the platform " + std::string(platform_key)));
    }
  } else {
    release.package = TRY(package_of(root, "the release description"));
  }
  return release;
}

}  // namespace tervia::shell::updater
