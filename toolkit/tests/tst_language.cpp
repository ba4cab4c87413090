// Which language the quit item speaks: the catalogue names the locale
// settings give, and the word that each built-in catalogue yields.
#include "language.h"

#include <QCoreApplication>
#include <QTest>
#include <QTranslator>

namespace {

// LANGUAGE, LC_ALL, LC_MESSAGES and LANG, with only those named by a row set.
struct Locale {
    toolkit::LocaleSettings settings;

    Locale &language(const char *value) { return set(settings.language, value); }
    Locale &all(const char *value) { return set(settings.all, value); }
    Locale &messages(const char *value) { return set(settings.messages, value); }
    Locale &lang(const char *value) { return set(settings.lang, value); }

private:
    Locale &set(QString &variable, const char *value)
    {
        variable = QString::fromUtf8(value);
        return *this;
    }
};

// installTranslation() leaves its translator installed for good, with no way
// to undo it; the rows of a table must not see each other's.
void removeInstalledTranslations()
{
    const QList<QTranslator *> translators =
        QCoreApplication::instance()->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTranslator *translator : translators) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

} // namespace

Q_DECLARE_METATYPE(Locale)

class LanguageTest : public QObject {
    Q_OBJECT

private slots:
    void init() { removeInstalledTranslations(); }
    void cleanup() { removeInstalledTranslations(); }

    void messageLanguages_data();
    void messageLanguages();
    void languageListHonouredInUtf8CLocale();
    void settingsFromEnvironment();

    void quitLabelForCatalogue_data();
    void quitLabelForCatalogue();
    void quitLabelForSettings_data();
    void quitLabelForSettings();
};

void LanguageTest::messageLanguages_data()
{
    QTest::addColumn<Locale>("locale");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing set") << Locale() << QStringList{};
    QTest::newRow("C") << Locale().lang("C") << QStringList{};
    QTest::newRow("POSIX") << Locale().lang("POSIX") << QStringList{};
    QTest::newRow("C ignores LANGUAGE") << Locale().language("de").lang("C") << QStringList{};
    QTest::newRow("LANGUAGE without a locale") << Locale().language("de") << QStringList{};
    QTest::newRow("LC_ALL=C beats LANG") << Locale().all("C").lang("de_DE.UTF-8") << QStringList{};
    QTest::newRow("German LANG") << Locale().lang("de_DE.UTF-8") << QStringList{"de_DE", "de"};
    QTest::newRow("LC_ALL beats LC_MESSAGES and LANG")
        << Locale().all("fr_FR.UTF-8").messages("de_DE.UTF-8").lang("sv_SE.UTF-8") << QStringList{"fr_FR", "fr"};
    QTest::newRow("LC_MESSAGES beats LANG")
        << Locale().messages("de_DE.UTF-8").lang("sv_SE.UTF-8") << QStringList{"de_DE", "de"};
    QTest::newRow("LANGUAGE list comes first")
        << Locale().language("fr:de").lang("sv_SE.UTF-8") << QStringList{"fr", "de", "sv_SE", "sv"};
    QTest::newRow("empty LANGUAGE entries skipped")
        << Locale().language(":fr::").lang("de_DE") << QStringList{"fr", "de_DE", "de"};
    QTest::newRow("each name once") << Locale().language("de_DE:de").lang("de_DE.UTF-8") << QStringList{"de_DE", "de"};
    QTest::newRow("codeset and modifier") << Locale().lang("de_DE.UTF-8@euro") << QStringList{"de_DE", "de"};
    QTest::newRow("modifier alone") << Locale().lang("de_DE@euro") << QStringList{"de_DE", "de"};
    QTest::newRow("Brazilian territory kept") << Locale().lang("pt_BR.UTF-8") << QStringList{"pt_BR", "pt"};
    QTest::newRow("language without territory") << Locale().lang("sv") << QStringList{"sv"};
}

void LanguageTest::messageLanguages()
{
    QFETCH(Locale, locale);
    QFETCH(QStringList, expected);

    QCOMPARE(toolkit::messageLanguages(locale.settings), expected);
}

// Only the plain C locale ignores LANGUAGE; what follows the LANGUAGE list
// for C.UTF-8 finds no catalogue and does not matter.
void LanguageTest::languageListHonouredInUtf8CLocale()
{
    const QStringList languages = toolkit::messageLanguages(Locale().language("es").lang("C.UTF-8").settings);
    QVERIFY(!languages.isEmpty());
    QCOMPARE(languages.first(), QStringLiteral("es"));
}

void LanguageTest::settingsFromEnvironment()
{
    const char *const names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    const QByteArray values[] = {"fr:de", "sv_SE.UTF-8", "es_ES.UTF-8", "ta_IN"};
    for (int i = 0; i < 4; ++i)
        qputenv(names[i], values[i]);
    const toolkit::LocaleSettings settings = toolkit::localeSettingsFromEnvironment();
    for (const char *name : names)
        qunsetenv(name);

    QCOMPARE(settings.language, QStringLiteral("fr:de"));
    QCOMPARE(settings.all, QStringLiteral("sv_SE.UTF-8"));
    QCOMPARE(settings.messages, QStringLiteral("es_ES.UTF-8"));
    QCOMPARE(settings.lang, QStringLiteral("ta_IN"));
}

void LanguageTest::quitLabelForCatalogue_data()
{
    QTest::addColumn<QStringList>("languages");
    QTest::addColumn<QString>("label");

    QTest::newRow("en") << QStringList{"en"} << "Quit";
    QTest::newRow("de") << QStringList{"de"} << "Beenden";
    QTest::newRow("es") << QStringList{"es"} << "Salir";
    QTest::newRow("fr") << QStringList{"fr"} << "Quitter";
    QTest::newRow("pt_BR") << QStringList{"pt_BR"} << "Sair";
    QTest::newRow("sv") << QStringList{"sv"} << "Avsluta";
    QTest::newRow("ta") << QStringList{"ta"} << QStringLiteral("வெளியேறு");
    QTest::newRow("ja has none") << QStringList{"ja"} << "Quit";
    QTest::newRow("pt is not pt_BR") << QStringList{"pt"} << "Quit";
    QTest::newRow("C") << QStringList{"C"} << "Quit";
    QTest::newRow("no language") << QStringList{} << "Quit";
    QTest::newRow("first that exists") << QStringList{"ja", "pt", "fr", "de"} << "Quitter";
}

void LanguageTest::quitLabelForCatalogue()
{
    QFETCH(QStringList, languages);
    QFETCH(QString, label);

    toolkit::installTranslation(languages);
    QCOMPARE(toolkit::quitLabel(), label);
}

// The whole way from the locale settings to the word, as start-up takes it.
void LanguageTest::quitLabelForSettings_data()
{
    QTest::addColumn<Locale>("locale");
    QTest::addColumn<QString>("label");

    QTest::newRow("nothing set") << Locale() << "Quit";
    QTest::newRow("German LANG") << Locale().lang("de_DE.UTF-8") << "Beenden";
    QTest::newRow("Japanese LANG") << Locale().lang("ja_JP.UTF-8") << "Quit";
    QTest::newRow("European Portuguese") << Locale().lang("pt_PT.UTF-8") << "Quit";
    QTest::newRow("Brazilian Portuguese") << Locale().lang("pt_BR.UTF-8") << "Sair";
    QTest::newRow("Swedish in Finland") << Locale().lang("sv_FI.UTF-8") << "Avsluta";
    QTest::newRow("Tamil") << Locale().lang("ta_IN") << QStringLiteral("வெளியேறு");
    QTest::newRow("C ignores LANGUAGE") << Locale().language("de").lang("C") << "Quit";
    QTest::newRow("C.UTF-8 alone") << Locale().all("C.UTF-8") << "Quit";
    QTest::newRow("C.UTF-8 with LANGUAGE") << Locale().language("es").all("C.UTF-8") << "Salir";
    QTest::newRow("LANGUAGE past a missing catalogue") << Locale().language("ja:de").lang("en_US.UTF-8") << "Beenden";
    QTest::newRow("English catalogue wins") << Locale().language("en:de").lang("de_DE.UTF-8") << "Quit";
    QTest::newRow("LC_ALL over LANG") << Locale().all("fr_FR.UTF-8").lang("de_DE.UTF-8") << "Quitter";
}

void LanguageTest::quitLabelForSettings()
{
    QFETCH(Locale, locale);
    QFETCH(QString, label);

    toolkit::installTranslation(toolkit::messageLanguages(locale.settings));
    QCOMPARE(toolkit::quitLabel(), label);
}

QTEST_GUILESS_MAIN(LanguageTest)
#include "tst_language.moc"
