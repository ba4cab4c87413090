// The user's language for the few words the toolkit itself shows.
#pragma once

#include <QString>
#include <QStringList>

namespace toolkit {

struct LocaleSettings {
    QString language; // LANGUAGE
    QString all;      // LC_ALL
    QString messages; // LC_MESSAGES
    QString lang;     // LANG
};

LocaleSettings localeSettingsFromEnvironment();

// Catalogue names to try, best first, as the C library's message lookup
// chooses them: "de_DE.UTF-8" gives "de_DE" then "de"; LANGUAGE's list
// comes first, except in the C or POSIX locale, which gives none.
QStringList messageLanguages(const LocaleSettings &settings);

// Loads the first catalogue that exists for languages; none leaves English.
void installTranslation(const QStringList &languages);

// The quit item's label in the installed language.
QString quitLabel();

} // namespace toolkit
