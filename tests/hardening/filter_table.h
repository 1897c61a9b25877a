// Every filter the loaded plugin registers, with its declared arguments, and
// a base argument set per filter built from clips it accepts, so that a new
// filter joins the hardening tests without edits here.
#pragma once

#include "qn_test.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qn::hardening {

struct ArgDecl {
    std::string name;
    char type = 'i';  // 'i' int, 'f' float, 's' data, 'c' clip, 'm' frame, 'n' function
    bool optional = false;
    bool array = false;
};

struct FilterDecl {
    std::string name;
    std::vector<ArgDecl> args;
};

// Parses one argument string ("clip:clip;hpad:int:opt;").
std::vector<ArgDecl> parseArgString(const std::string &args);

// The filters of plugin "qn" in the order the host lists them.
std::vector<FilterDecl> registeredFilters(test::Core &core);

// The names alone, read from the plugin at path in a core of its own (for
// instantiating one test per filter). Empty when the plugin does not load.
std::vector<std::string> registeredFilterNames(const char *path);

// The clips a base argument set is made of, built once per Core.
struct BaseClips {
    VSNodeRef *clip = nullptr;   // the source
    VSNodeRef *super = nullptr;  // qn.Super of it
    int formatId = 0, width = 0, height = 0, frames = 0;
};

// Makes the source (noise of formatId, so motion searches have work to do)
// and its super clip. Returns "" or what failed.
std::string baseClipsInit(test::Core &core, BaseClips &clips, int formatId, int width, int height, int frames,
                          uint32_t seed = 7);

// The base arguments of a filter: every required argument set to a value the
// filter accepts, optional ones left out. Clip arguments go by their names:
// the source for "clip", the super clip for "super", vectors made by
// qn.Analyse for "vectors", "mvbw", "mvfw", "mvbw2" ... (isb and delta from
// the name). A filter with num and den arguments is asked for 4/3 of the
// clip's rate, with thscd2 256 (no scene changes). Returns "" or why no base
// set could be built.
std::string baseArgs(test::Core &core, const BaseClips &clips, const FilterDecl &filter, test::Args &out);

// A vectors clip from the super clip: qn.Analyse with isb and delta, plus
// any extra arguments. Null (with *error) on failure.
VSNodeRef *makeVectors(test::Core &core, VSNodeRef *super, bool isb, int delta, const test::Args &extra = {},
                       std::string *error = nullptr);

// True for a clip argument named for vectors ("vectors", "mvbw", "mvfw2" ...),
// with the isb and delta its name implies.
bool vectorsArgName(const std::string &name, bool &isb, int &delta);

// Whether a filter takes clips of this format at all (Mask takes 8-bit
// clips only), so that the tables run a filter on the formats it means to
// take; the clip-format table still shows it every format.
bool filterTakesFormat(const std::string &filter, const VSFormat *format);

// True when message begins with "<name>: " for one of the filter names.
bool prefixedByFilter(const std::string &message, const std::vector<FilterDecl> &filters);

// A digest of a frame's samples and of its integer, float and data properties.
std::string frameDigest(const test::Frame &f, const VSAPI *api);

} // namespace qn::hardening
