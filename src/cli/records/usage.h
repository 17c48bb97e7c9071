#pragma once
// Answers of "desktop track --json" (usage records handed to the tool) and of
// "projects add FOLDER --json".
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

struct TrackResult {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  bool disabled = false;  // missing: false
  bool operator==(const TrackResult&) const = default;
};
inline void describe(json::Record& r, TrackResult& v) {
  r.name("TrackResult");
  r.required("accepted", v.accepted);
  r.required("rejected", v.rejected);
  r.defaulted("disabled", v.disabled);
}

struct ProjectAdded {
  std::string id;
  std::string name;
  std::string directory;
  bool operator==(const ProjectAdded&) const = default;
};
inline void describe(json::Record& r, ProjectAdded& v) {
  r.name("ProjectAdded");
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("directory", v.directory);
}

Result<TrackResult, std::string> read_track_result(std::string_view text);
Result<ProjectAdded, std::string> read_project_added(std::string_view text);

}  // namespace tessmerel::cli
