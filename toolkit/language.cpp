#include "language.h"

#include <QCoreApplication>
#include <QTranslator>

namespace toolkit {

LocaleSettings localeSettingsFromEnvironment()
{
    return {qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"), qEnvironmentVariable("LC_MESSAGES"),
            qEnvironmentVariable("LANG")};
}

QStringList messageLanguages(const LocaleSettings &settings)
{
    QString locale = settings.all;
    if (locale.isEmpty())
        locale = settings.messages;
    if (locale.isEmpty())
        locale = settings.lang;
    if (locale.isEmpty() || locale == u"C" || locale == u"POSIX")
        return {};

    QStringList names = settings.language.split(u':', Qt::SkipEmptyParts);
    names.append(locale);

    QStringList languages;
    for (const QString &name : names) {
        // Codeset and modifier do not choose a catalogue: "de_DE.UTF-8@euro" is "de_DE".
        const QString territorial = name.section(u'.', 0, 0).section(u'@', 0, 0);
        for (const QString &candidate : {territorial, territorial.section(u'_', 0, 0)}) {
            if (!candidate.isEmpty() && !languages.contains(candidate))
                languages.append(candidate);
        }
    }
    return languages;
}

void installTranslation(const QStringList &languages)
{
    auto *translator = new QTranslator(QCoreApplication::instance());
    for (const QString &language : languages) {
        if (translator->load(QStringLiteral(":/i18n/toolkit_") + language)) {
            QCoreApplication::installTranslator(translator);
            return;
        }
    }
    delete translator;
}

QString quitLabel()
{
    return QCoreApplication::translate("MainMenu", "Quit");
}

} // namespace toolkit
