#pragma once

#include "automation/Variant.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <span>

// Operator texts by identifier from the per-language text libraries.
//
// Every text the operator reads comes from here, by a numeric identifier in
// the 70000 range. The texts of one language and one block of 1000
// identifiers live in one library file named "\" + language code + block
// base with at least five digits + ".DLL", such as \ENU70000.DLL for 70014 in
// English (US). A library is a compiled Qt translation catalogue (see
// ResLibrary and docs/texts.md), read as data.
//
// Search. A library is looked for in the program's folder (the folder of the
// running executable), then in the installed data folder (share/kestrine/Bin
// beside the program's bin folder), then in the "Bin" folder of the install
// directory,
// the value "InstallDirectory" of SOFTWARE\Korvatek\Common in the registry
// store (a Windows-style path, placed through PathMap; empty text means
// "\Bin" on drive C:). A library once found stays loaded in a cache, keyed by
// its exact file name, until the language changes or EndResStrings() runs. A
// search that fails is not remembered: the next text searches again.
//
// States. Disabled at process start: every text is empty text and nothing is
// loaded. InitResStrings() enables the module with an empty cache;
// SetResLanguage() selects the language, and selecting one with another code
// empties the cache. EndResStrings() disables it again.
//
// Errors. Texts never fail for want of a library: "Error: Resource File Not
// Found" stands in for a library that is absent or damaged, and the block's
// template text (its base identifier, with %0% = the missing identifier) for
// an identifier the library lacks. A registry error during the install
// directory step reaches the caller unchanged (number, source, description),
// except while the error's own description cannot be had because the
// library holding the registry texts is itself the one missing: then the
// search ends as "not found" instead of asking the registry again for ever.
//
// Threads: the module state is process-wide and used on the apartment thread
// only.
namespace kestrine::modStringRes {

// The text every lookup gives when no library can be found.
inline constexpr QStringView ResourceFileNotFound = u"Error: Resource File Not Found";

// Empties the cache and enables the module. Call before SetResLanguage().
void InitResStrings();

// Selects the language by its Windows language identifier (LCID); 0 is taken
// as 1033, and `plSelected` (when given) receives the identifier actually
// used. A language whose code (LanguageCode) differs from the current one
// empties the cache and enables the module; the same code changes nothing.
// Always returns true.
bool SetResLanguage(std::int32_t lID, std::int32_t* plSelected = nullptr);

// Empties the cache, forgets the language and disables the module.
void EndResStrings();

// The text of `id` in the current language (empty text while disabled).
// Never longer than 1023 characters; a NUL character ends it early.
QString GetResString(std::int32_t id);

// The same in the language `vLanguage` (an LCID; Missing = the current
// language). A language that does not convert to a 32-bit integer raises the
// conversion error. The template for a missing identifier still comes from
// the current language.
QString GetResString(std::int32_t id, const automation::Variant& vLanguage);

// The text of `id` with its placeholders %0% to %9% filled from `args`
// (args[k] fills %k%; arguments past the tenth are ignored). Placeholders
// without an argument stay as they are. Each placeholder is replaced in turn,
// %0% first, on the result of the replacements before it. Empty text while
// the module is disabled.
QString FormatResString(std::int32_t id, const QStringList& args = {});

// The same with arguments of any automation type. A Missing argument leaves
// its placeholder alone, and so does one that cannot be converted to text
// (such as Null); the other placeholders are still filled.
QString FormatResStringArgs(std::int32_t id, std::span<const automation::Variant> args);

// "@" followed by an identifier gives that identifier's text; any other text
// of exactly one character comes back unchanged, and every other text comes
// back as "[" + text + "]", marking a text that has no identifier. An "@"
// followed by something that is not a number raises the conversion error
// (13, Type mismatch, or 6, Overflow). Empty text while disabled.
QString ResolveResText(const QString& sText);

// The three-letter language code of a Windows language identifier: "DEU"
// for 1031, "PIG" (pseudo-language) for -1, "ENU" for 1033 and for every
// number the table does not list.
QString LanguageCode(std::int32_t lID);

// ---- Inspection ----------------------------------------------------------

// The library file name for `id` in the language `code`: "\ENU70000.DLL".
QString ResLibraryFileName(std::int32_t id, const QString& code);

bool ResStringsEnabled();
// The current language code; empty before SetResLanguage().
QString ResLanguage();
// The file names of the cached libraries, in the order they were loaded.
QStringList LoadedResLibraries();

// The folder searched first (native path). Empty, the default, means the
// folder of the running executable. For tests and tools that run from
// another folder than the agent.
void SetResProgramFolder(const QString& sFolder);
QString ResProgramFolder();
// The folder searched second: the installed data folder, share/kestrine/Bin
// beside the program folder (absent in a build tree).
QString ResDataFolder();

} // namespace kestrine::modStringRes
