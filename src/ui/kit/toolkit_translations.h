// The toolkit's own texts (the file dialogs' labels, its standard buttons) in the interface
// language, from the translations the system ships for it. Our texts come from the text table;
// these are only what Qt draws by itself.
// Thread contract: UI thread only.
#pragma once

#include <QString>

namespace vx {

// The folder the toolkit's translations are read from (the system's).
QString toolkitTranslationsFolder();

// Makes the toolkit speak `uiCode` (one of the interface languages): the translation installed
// for the language before goes, this one's comes. Without a file for it (the translations are
// not installed), the toolkit stays in English and nothing fails. The layout direction is left
// alone: it follows the interface language, never a translation file. True when a file loaded.
bool useToolkitTranslations(const QString &uiCode);

} // namespace vx
