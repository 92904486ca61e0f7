#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// Operator texts by identifier from the per-language text libraries.
namespace kestrine::modStringRes {

// Resets the loader and enables it.
void InitResStrings();
// Selects the language (a Windows language identifier; 0 selects 1033).
void SetResLanguage(std::int32_t lID);
// The text of identifier `id` in the selected language.
QString GetResString(std::int32_t id);
// The text of `id` with its placeholders %0% to %9% filled from `args`.
// Until the loader is enabled this is empty text.
QString FormatResString(std::int32_t id, const QStringList& args = {});
// The three-letter language code of a language identifier ("ENU" for 1033).
QString LanguageCode(std::int32_t lID);

} // namespace kestrine::modStringRes
