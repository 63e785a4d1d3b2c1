#pragma once
// The rules for paths and names that come from outside (the game, a remote answer, a scene file, a
// manifest, a package, a request) before they are joined to a folder or carried in a download
// address. One set for every layer: the engine's package reads need one too, and the engine
// includes nothing above it, so the set lives here. Pure: text in, verdict out. Nothing is looked
// up on a disk, so a link that points outside is its caller's to refuse (the content server does).
//
// What the rules share: a ".." step leaves the folder, and so does an absolute path; a NUL ends
// the text that the system calls see, so what was checked is not what is opened; control
// characters are chars::is_control. Nothing is percent-decoded: "%2e%2e" is a name of six
// characters (the content server's rule gets the path as the server decoded it). A drive letter
// ("C:") is an ordinary name on the POSIX systems dlaunch runs on. Where they differ (folder:
// stays_in_folder, package: is_package_member, manifest: manifest_name_fault, request:
// is_content_request_path), each rule's comment below says why:
//
//                      folder           package    manifest       request
//   steps split at     "/" and "\"      "/"        none: a name   "/"
//   the empty text     stays            refused    refused        the root
//   a leading "/"      refused          refused    refused        skipped
//   a ".." step        refused          refused    refused        refused
//   a "." step         allowed          refused    refused        refused
//   an empty step      allowed          refused    refused ("/")  skipped
//   "\"                a separator      refused    refused        refused
//   NUL                refused          refused    refused        refused
//   other controls     allowed          allowed    refused        refused
//   " ", "?", "#", "%" allowed          allowed    refused        allowed
#include <optional>
#include <string>
#include <string_view>

#include "engine/export.h"

namespace dlaunch::path_rules {

// A relative path from outside (the game's, a remote answer's, a scene file's) that is joined to
// a folder: true when it stays inside it. Refused: absolute ("/" or "\" first), a ".." step ("/"
// and "\" both separate steps, as on the platforms that take either), a NUL. "." and empty steps
// stay where they are, and the empty path names the folder itself.
DLAUNCH_EXPORT bool stays_in_folder(std::string_view path);

// A member of a zip package, or a path under the engine's resources folder, named by a location
// or the game: true when it may be looked up. Not empty, relative, "/" separated (a "\" is no
// separator inside a zip, so it is refused), no step empty, "." or "..", no NUL: one spelling per
// member, none of which leaves the package's tree.
bool is_package_member(std::string_view member);

// The name of a manifest entry: why it cannot be used, or nothing when it can. It becomes a file
// name in the cache and on the server, so it is one name: not empty, "." or "..", holding no "/",
// "\" or control character. It also goes into the download address as it is, so it holds no space,
// "?", "#" or "%". The reason reads "name is empty", "name holds \"/\"", ...
DLAUNCH_EXPORT std::optional<std::string> manifest_name_fault(std::string_view name);

// A request path of the content server (dlaunch-serve), after the server's percent-decoding: true
// when the file it names may be looked up under the root. Empty steps (the leading "/", "a//b")
// are skipped; a "." or ".." step, a "\" and a control character are refused, so one file has
// one path and no request climbs out.
bool is_content_request_path(std::string_view path);

}  // namespace dlaunch::path_rules
