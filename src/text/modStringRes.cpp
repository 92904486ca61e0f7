#include "text/modStringRes.h"

// Placeholder until the resource loader lands: the loader is never enabled,
// so every text is empty.
namespace kestrine::modStringRes {

void InitResStrings() {}
void SetResLanguage(std::int32_t) {}
QString GetResString(std::int32_t) { return {}; }
QString FormatResString(std::int32_t, const QStringList&) { return {}; }
QString LanguageCode(std::int32_t lID) { return lID == 1031 ? QStringLiteral("DEU") : QStringLiteral("ENU"); }

} // namespace kestrine::modStringRes
