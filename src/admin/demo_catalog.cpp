/*
 * Supplies the fixed vocabulary for the demo history: medicines and their forms, other shop goods,
 * interaction rules, and wording for people, places and reasons. Each table is a function-local
 * static, built on the first call and then handed out by const reference, so callers share one
 * copy. The tables refer to each other by text alone: a form in a medicine row has to equal a key
 * of forms(), and the names in rules() and is_controlled() have to equal a medicine name. Since
 * the demo rows are drawn from these lists, adding, removing or moving an entry can change what a
 * given seed produces.
 */
#include "admin/demo_catalog.h"

namespace demo::catalog {

// The whole string is compared exactly, so case, accents and the spaces around a plus sign count.
// "Codéine + Paracétamol" gives true, while "Codéine", "Paracétamol" or "Bromazepam" without its
// accent give false. Pass the bare ingredient name as molecules() spells it, not a product label
// that also carries a dose or a form.
bool is_controlled(const std::string& principe)
{
    // Each entry repeats a name from molecules(), and no compile-time check ties the two together.
    // Renaming an ingredient there without renaming it here makes the test return false for it,
    // and the ban on promotions then no longer covers it.
    static const char* const CONTROLLED[] = {"Alprazolam", "Bromazépam", "Zolpidem", "Tramadol",
                                             "Codéine + Paracétamol"};
    // principe is a std::string, so == compares the text. Were both sides const char*, it would
    // compare addresses and could miss equal names.
    for (const char* c : CONTROLLED)
        if (principe == c)
            return true;
    // An unknown or empty name also ends here, so false means "not on this list" and does not
    // prove that the name is a known ingredient.
    return false;
}

// A name does not identify a row. Paracétamol, Ibuprofène, Amoxicilline and Salbutamol have two
// rows each, which keeps each group of strengths with the forms it belongs to and gives it its own
// price. A lookup by name that stops at the first match finds Paracétamol at 95 and misses the
// syrup at 160.
const std::vector<Molecule>& molecules()
{
    // Fields are filled by position and the first three share a type, so swapping doses and forms
    // still compiles. In doses, a comma between two digits is the French decimal mark and the
    // other commas separate entries: "2,5 mg,5 mg,10 mg" holds three doses. A row does not say
    // which dose goes with which form. For Aspirine, three doses combined with the 4, 3 and 4
    // packs that forms() lists for its three forms give up to 33 distinct products.
    static const std::vector<Molecule> list = {
        {"Paracétamol", "500 mg,1 g", "comprimés,comprimés effervescents,gélules,sachets,suppositoires", 95},
        {"Paracétamol", "120 mg/5 ml,250 mg/5 ml", "sirop", 160},
        {"Ibuprofène", "200 mg,400 mg", "comprimés pelliculés,gélules", 150},
        {"Ibuprofène", "100 mg/5 ml", "suspension buvable", 230},
        {"Aspirine", "100 mg,500 mg,1 g", "comprimés,comprimés effervescents,sachets", 110},
        {"Diclofénac", "50 mg,75 mg,100 mg", "comprimés,gel,suppositoires,solution injectable", 180},
        {"Kétoprofène", "100 mg,150 mg", "gélules,gel", 260},
        {"Tramadol", "50 mg,100 mg", "gélules,comprimés", 320},
        {"Codéine + Paracétamol", "30 mg/500 mg", "comprimés", 290},
        {"Amoxicilline", "250 mg,500 mg,1 g", "gélules,comprimés dispersibles,sachets", 210},
        {"Amoxicilline", "125 mg/5 ml,250 mg/5 ml", "suspension buvable", 260},
        {"Amoxicilline + Acide clavulanique", "500 mg/62,5 mg,1 g/125 mg", "comprimés pelliculés,sachets", 480},
        {"Azithromycine", "250 mg,500 mg", "comprimés pelliculés", 520},
        {"Clarithromycine", "250 mg,500 mg", "comprimés pelliculés", 610},
        {"Érythromycine", "500 mg,1 g", "comprimés pelliculés,sachets", 340},
        {"Ciprofloxacine", "250 mg,500 mg", "comprimés pelliculés", 390},
        {"Lévofloxacine", "500 mg", "comprimés pelliculés", 720},
        {"Céfixime", "200 mg,400 mg", "comprimés pelliculés,suspension buvable", 560},
        {"Céfuroxime", "250 mg,500 mg", "comprimés pelliculés", 640},
        {"Métronidazole", "250 mg,500 mg", "comprimés,suspension buvable", 170},
        {"Cotrimoxazole", "400 mg/80 mg,800 mg/160 mg", "comprimés", 150},
        {"Doxycycline", "100 mg", "comprimés,gélules", 230},
        {"Fluconazole", "50 mg,150 mg", "gélules", 350},
        {"Oméprazole", "20 mg,40 mg", "gélules", 280},
        {"Ésoméprazole", "20 mg,40 mg", "comprimés pelliculés", 420},
        {"Pantoprazole", "20 mg,40 mg", "comprimés pelliculés", 380},
        {"Dompéridone", "10 mg", "comprimés,suspension buvable", 160},
        {"Métoclopramide", "10 mg", "comprimés,solution injectable", 120},
        {"Phloroglucinol", "80 mg", "comprimés,suppositoires", 190},
        {"Lopéramide", "2 mg", "gélules", 140},
        {"Smectite", "3 g", "sachets", 240},
        {"Lactulose", "10 g/15 ml", "sirop", 310},
        {"Metformine", "500 mg,850 mg,1000 mg", "comprimés pelliculés", 130},
        {"Gliclazide", "30 mg,60 mg", "comprimés", 260},
        {"Glimépiride", "1 mg,2 mg,4 mg", "comprimés", 300},
        {"Sitagliptine", "50 mg,100 mg", "comprimés pelliculés", 1450},
        {"Insuline glargine", "100 UI/ml", "stylo injectable", 2100},
        {"Insuline asparte", "100 UI/ml", "stylo injectable", 1900},
        {"Amlodipine", "5 mg,10 mg", "comprimés,gélules", 210},
        {"Bisoprolol", "2,5 mg,5 mg,10 mg", "comprimés pelliculés", 240},
        {"Aténolol", "50 mg,100 mg", "comprimés", 150},
        {"Énalapril", "5 mg,10 mg,20 mg", "comprimés", 180},
        {"Lisinopril", "5 mg,10 mg,20 mg", "comprimés", 220},
        {"Ramipril", "2,5 mg,5 mg,10 mg", "gélules", 310},
        {"Losartan", "50 mg,100 mg", "comprimés pelliculés", 330},
        {"Valsartan", "80 mg,160 mg", "comprimés pelliculés", 420},
        {"Hydrochlorothiazide", "12,5 mg,25 mg", "comprimés", 110},
        {"Furosémide", "20 mg,40 mg", "comprimés,solution injectable", 95},
        {"Spironolactone", "25 mg,50 mg", "comprimés", 230},
        {"Vérapamil", "40 mg,120 mg", "comprimés", 260},
        {"Amiodarone", "200 mg", "comprimés", 340},
        {"Digoxine", "0,25 mg", "comprimés", 120},
        {"Atorvastatine", "10 mg,20 mg,40 mg", "comprimés pelliculés", 380},
        {"Simvastatine", "10 mg,20 mg,40 mg", "comprimés pelliculés", 290},
        {"Rosuvastatine", "5 mg,10 mg,20 mg", "comprimés pelliculés", 520},
        {"Clopidogrel", "75 mg", "comprimés pelliculés", 450},
        {"Warfarine", "2 mg,5 mg", "comprimés", 210},
        {"Acénocoumarol", "1 mg,4 mg", "comprimés", 190},
        {"Énoxaparine", "4000 UI,6000 UI", "solution injectable", 1250},
        {"Lévothyroxine", "25 µg,50 µg,75 µg,100 µg", "comprimés", 140},
        {"Prednisolone", "5 mg,20 mg", "comprimés effervescents", 170},
        {"Prednisone", "5 mg,20 mg", "comprimés", 150},
        {"Bétaméthasone", "0,05 %,2 mg", "crème,comprimés", 160},
        {"Dexaméthasone", "4 mg", "solution injectable", 130},
        {"Salbutamol", "100 µg/dose", "inhalateur", 380},
        {"Salbutamol", "2 mg/5 ml", "sirop", 150},
        {"Budésonide", "200 µg/dose", "inhalateur", 890},
        {"Montélukast", "4 mg,5 mg,10 mg", "comprimés,sachets", 640},
        {"Desloratadine", "5 mg", "comprimés pelliculés,sirop", 330},
        {"Cétirizine", "10 mg", "comprimés pelliculés,solution buvable", 190},
        {"Loratadine", "10 mg", "comprimés", 180},
        {"Ambroxol", "30 mg,15 mg/5 ml", "comprimés,sirop", 170},
        {"Carbocistéine", "750 mg,5 %", "sachets,sirop", 210},
        {"Dextrométhorphane", "15 mg/5 ml", "sirop", 230},
        {"Xylométazoline", "0,1 %,0,05 %", "solution nasale", 180},
        {"Sertraline", "50 mg,100 mg", "gélules", 520},
        {"Fluoxétine", "20 mg", "gélules", 380},
        {"Escitalopram", "10 mg,20 mg", "comprimés pelliculés", 610},
        {"Alprazolam", "0,25 mg,0,5 mg", "comprimés", 210},
        {"Bromazépam", "6 mg", "comprimés", 190},
        {"Zolpidem", "10 mg", "comprimés pelliculés", 280},
        {"Carbamazépine", "200 mg,400 mg", "comprimés", 260},
        {"Valproate de sodium", "200 mg,500 mg", "comprimés", 340},
        {"Allopurinol", "100 mg,300 mg", "comprimés", 150},
        {"Colchicine", "1 mg", "comprimés", 170},
        {"Méthotrexate", "2,5 mg", "comprimés", 420},
        {"Sulfate ferreux", "80 mg", "comprimés", 160},
        {"Acide folique", "5 mg", "comprimés", 90},
        {"Carbonate de calcium", "500 mg,1 g", "comprimés effervescents,sachets", 220},
        {"Cholécalciférol", "200 000 UI,10 000 UI/ml", "solution buvable", 240},
        {"Tamsulosine", "0,4 mg", "gélules", 560},
        {"Sildénafil", "50 mg,100 mg", "comprimés pelliculés", 690},
        {"Aciclovir", "200 mg,5 %", "comprimés,crème", 240},
        {"Fusidique (acide)", "2 %", "crème,pommade", 260},
        {"Mupirocine", "2 %", "pommade", 350},
        {"Éconazole", "1 %", "crème", 210},
        {"Hydrocortisone", "1 %", "crème", 180},
        {"Tobramycine", "0,3 %", "collyre", 260},
        {"Dexaméthasone + Tobramycine", "0,1 %/0,3 %", "collyre", 340},
        {"Timolol", "0,25 %,0,5 %", "collyre", 280},
        {"Éthinylestradiol + Lévonorgestrel", "0,03 mg/0,15 mg", "comprimés", 210},
        {"Progestérone", "100 mg,200 mg", "gélules", 480},
        {"Vitamine B1 B6 B12", "250 mg/250 mg/1 mg", "comprimés pelliculés", 270},
        {"Trimébutine", "100 mg,200 mg", "comprimés", 230},
    };
    // The vector is const and never resized, so references to its rows stay valid while the
    // program runs. A caller that writes auto instead of const auto& copies the whole table,
    // though the copied rows still point at the same string literals.
    return list;
}

// Gives the pack sizes for each form named in molecules(). Every form used there has exactly one
// row here, so a lookup by key has a single answer. A new form in a medicine row needs its row
// here too, or the search for its packs finds nothing.
const std::vector<Form>& forms()
{
    // Match keys as whole strings. "comprimés" is also the start of three longer keys, so a prefix
    // search for "comprimés pelliculés" could stop at the first row and offer B/10, when its own
    // row has B/14, B/28 and B/30. The number in a pack is not always a count of units: "B/30"
    // holds 30, but "flacon 100 ml" gives a volume.
    static const std::vector<Form> list = {
        {"comprimés", "B/10,B/20,B/30,B/60"},
        {"comprimés pelliculés", "B/14,B/28,B/30"},
        {"comprimés effervescents", "B/10,B/16,B/20"},
        {"comprimés dispersibles", "B/12,B/16"},
        {"gélules", "B/12,B/16,B/24,B/30"},
        {"sachets", "B/10,B/12,B/20,B/30"},
        {"sirop", "flacon 100 ml,flacon 125 ml,flacon 150 ml"},
        {"suspension buvable", "flacon 60 ml,flacon 100 ml"},
        {"solution buvable", "flacon 10 ml,flacon 60 ml"},
        {"solution injectable", "B/1,B/5,B/10"},
        {"suppositoires", "B/8,B/10"},
        {"crème", "tube 15 g,tube 30 g"},
        {"pommade", "tube 15 g,tube 30 g"},
        {"gel", "tube 50 g,tube 100 g"},
        {"collyre", "flacon 5 ml,flacon 10 ml"},
        {"solution nasale", "flacon 15 ml,flacon 20 ml"},
        {"inhalateur", "flacon 200 doses"},
        {"stylo injectable", "B/1,B/5"},
    };
    return list;
}

// Rows are grouped by category, and the groups differ in size. A uniform draw over the rows
// therefore favours the larger ones: 17 of the 59 rows are Parapharmacie and only 4 are Autre.
// Adding rows to one category shifts that balance for all the others.
const std::vector<Goods>& goods()
{
    // Category, item and sizes are all const char*, so their order in a row is not checked by the
    // compiler. Sizes hold no decimal commas, and each comma separates two entries: "taille
    // S,taille M,taille L" is three sizes. A row has one price for all its sizes, so the 400 g and
    // 800 g packs of "Lait infantile 1er âge" share the figure 980. Where an item has a dosage
    // form, it is part of the item's name and has no link to forms().
    static const std::vector<Goods> list = {
        {"Parapharmacie", "Sérum physiologique unidoses", "B/20,B/40", 220},
        {"Parapharmacie", "Coton hydrophile", "100 g,250 g", 120},
        {"Parapharmacie", "Gel hydroalcoolique", "100 ml,500 ml", 180},
        {"Parapharmacie", "Pansements adhésifs assortis", "B/20,B/40", 160},
        {"Parapharmacie", "Bain de bouche", "250 ml,500 ml", 340},
        {"Parapharmacie", "Dentifrice gencives sensibles", "75 ml", 290},
        {"Parapharmacie", "Brosse à dents souple", "", 150},
        {"Parapharmacie", "Lait infantile 1er âge", "400 g,800 g", 980},
        {"Parapharmacie", "Lait infantile 2e âge", "400 g,800 g", 940},
        {"Parapharmacie", "Couches bébé taille 3", "paquet de 30,paquet de 52", 1250},
        {"Parapharmacie", "Lingettes bébé", "paquet de 64", 260},
        {"Parapharmacie", "Savon surgras", "100 g", 190},
        {"Parapharmacie", "Spray anti-moustiques", "100 ml", 560},
        {"Parapharmacie", "Préservatifs", "B/3,B/12", 240},
        {"Parapharmacie", "Test de grossesse", "", 350},
        {"Parapharmacie", "Biberon anti-colique", "150 ml,250 ml", 650},
        {"Parapharmacie", "Tétine physiologique", "", 320},
        {"Cosmétique", "Crème hydratante visage", "50 ml", 1450},
        {"Cosmétique", "Écran solaire SPF 50+", "50 ml,100 ml", 1890},
        {"Cosmétique", "Shampooing antipelliculaire", "200 ml", 890},
        {"Cosmétique", "Lait corporel", "200 ml,400 ml", 960},
        {"Cosmétique", "Baume à lèvres", "4 g", 420},
        {"Cosmétique", "Crème mains réparatrice", "50 ml,75 ml", 610},
        {"Cosmétique", "Gel nettoyant", "200 ml,400 ml", 1120},
        {"Cosmétique", "Eau micellaire", "250 ml,500 ml", 1180},
        {"Cosmétique", "Déodorant 48h", "50 ml", 690},
        {"Cosmétique", "Sérum anti-âge", "30 ml", 2600},
        {"Cosmétique", "Crème contour des yeux", "15 ml", 1650},
        {"Cosmétique", "Huile sèche", "100 ml", 1780},
        {"Complément alimentaire", "Vitamine C 1000 mg comprimés effervescents", "B/10,B/20", 380},
        {"Complément alimentaire", "Magnésium + vitamine B6 comprimés", "B/30,B/60", 560},
        {"Complément alimentaire", "Fer + acide folique gélules", "B/30", 490},
        {"Complément alimentaire", "Oméga 3 capsules", "B/30,B/60", 1150},
        {"Complément alimentaire", "Vitamine D3 gouttes", "flacon 10 ml,flacon 20 ml", 620},
        {"Complément alimentaire", "Zinc + sélénium gélules", "B/30", 690},
        {"Complément alimentaire", "Gelée royale ampoules", "B/10,B/20", 980},
        {"Complément alimentaire", "Probiotiques gélules", "B/10,B/30", 890},
        {"Complément alimentaire", "Multivitamines enfants sirop", "150 ml", 740},
        {"Complément alimentaire", "Spiruline comprimés", "B/90", 1300},
        {"Complément alimentaire", "Mélatonine 1 mg comprimés", "B/30", 820},
        {"Complément alimentaire", "Levure de bière gélules", "B/60", 540},
        {"Matériel médical", "Seringues 5 ml", "B/100", 1400},
        {"Matériel médical", "Seringues à insuline 1 ml", "B/30,B/100", 950},
        {"Matériel médical", "Compresses stériles 10x10", "B/10,B/50", 280},
        {"Matériel médical", "Bande de crêpe", "5 cm,10 cm", 150},
        {"Matériel médical", "Gants d'examen latex taille M", "B/100", 1100},
        {"Matériel médical", "Bandelettes glycémie", "B/25,B/50", 1900},
        {"Matériel médical", "Lancettes", "B/100", 650},
        {"Matériel médical", "Tensiomètre électronique bras", "", 6500},
        {"Matériel médical", "Thermomètre digital", "", 750},
        {"Matériel médical", "Lecteur de glycémie", "", 4200},
        {"Matériel médical", "Masques chirurgicaux", "B/10,B/50", 350},
        {"Matériel médical", "Attelle de poignet", "taille S,taille M,taille L", 1800},
        {"Matériel médical", "Chambre d'inhalation", "", 2400},
        {"Matériel médical", "Bas de contention", "taille 2,taille 3", 3200},
        {"Autre", "Pilulier hebdomadaire", "", 450},
        {"Autre", "Bouillotte", "", 690},
        {"Autre", "Trousse de secours", "", 1600},
        {"Autre", "Coupe-ongles", "", 280},
    };
    return list;
}

// Each pair is stored once, in one direction and in no sorted order: Warfarine with Aspirine is
// listed, Aspirine with Warfarine is not. A lookup has to try both orders, and can stop at the
// first hit because no pair has a second rule. The rows are not ranked by severity either, so
// finding the worst of several interactions in a basket means comparing them all.
const std::vector<Rule>& rules()
{
    // Both names must be spelled as in molecules(), or the rule matches no medicine. A combination
    // counts as a name of its own: the rule for Warfarine and Paracétamol does not equal "Codéine
    // + Paracétamol". A name with two rows, such as Amoxicilline, is covered in both. Severity
    // uses four exact spellings, "Contre-indiquée", "Sévère", "Modérée" and "Mineure", and a fifth
    // would compile unnoticed.
    static const std::vector<Rule> list = {
        {"Warfarine", "Aspirine", "Sévère", "Risque hémorragique majoré : éviter l'association, surveiller l'INR."},
        {"Warfarine", "Ibuprofène", "Sévère", "AINS et anticoagulant oral : risque hémorragique, préférer le paracétamol."},
        {"Warfarine", "Métronidazole", "Sévère", "Augmentation de l'effet anticoagulant : contrôler l'INR."},
        {"Warfarine", "Paracétamol", "Mineure", "À forte dose prolongée, hausse possible de l'INR."},
        {"Acénocoumarol", "Aspirine", "Sévère", "Risque hémorragique majoré."},
        {"Acénocoumarol", "Diclofénac", "Sévère", "AINS et antivitamine K : risque hémorragique."},
        {"Clarithromycine", "Simvastatine", "Contre-indiquée", "Risque de rhabdomyolyse : suspendre la statine."},
        {"Érythromycine", "Simvastatine", "Contre-indiquée", "Risque de rhabdomyolyse."},
        {"Clarithromycine", "Atorvastatine", "Sévère", "Exposition accrue à la statine : réduire la dose."},
        {"Fluconazole", "Simvastatine", "Sévère", "Inhibition du métabolisme de la statine."},
        {"Amiodarone", "Simvastatine", "Sévère", "Ne pas dépasser 20 mg de simvastatine."},
        {"Amiodarone", "Digoxine", "Sévère", "Hausse de la digoxinémie : réduire la dose de digoxine."},
        {"Vérapamil", "Bisoprolol", "Sévère", "Bradycardie et troubles de la conduction."},
        {"Tramadol", "Sertraline", "Sévère", "Risque de syndrome sérotoninergique et de convulsions."},
        {"Tramadol", "Fluoxétine", "Sévère", "Risque de syndrome sérotoninergique."},
        {"Tramadol", "Escitalopram", "Sévère", "Risque de syndrome sérotoninergique."},
        {"Tramadol", "Alprazolam", "Modérée", "Dépression respiratoire et sédation majorées."},
        {"Tramadol", "Bromazépam", "Modérée", "Sédation majorée."},
        {"Méthotrexate", "Aspirine", "Sévère", "Toxicité hématologique du méthotrexate accrue."},
        {"Méthotrexate", "Cotrimoxazole", "Contre-indiquée", "Toxicité hématologique grave."},
        {"Spironolactone", "Énalapril", "Sévère", "Risque d'hyperkaliémie : contrôler la kaliémie."},
        {"Spironolactone", "Lisinopril", "Sévère", "Risque d'hyperkaliémie."},
        {"Spironolactone", "Ramipril", "Sévère", "Risque d'hyperkaliémie."},
        {"Ibuprofène", "Aspirine", "Modérée", "L'ibuprofène diminue l'effet antiagrégant de l'aspirine."},
        {"Diclofénac", "Ibuprofène", "Modérée", "Association de deux AINS : risque digestif."},
        {"Ibuprofène", "Prednisolone", "Modérée", "Risque d'ulcère digestif."},
        {"Ciprofloxacine", "Sulfate ferreux", "Modérée", "Absorption diminuée : espacer les prises de 2 heures."},
        {"Ciprofloxacine", "Carbonate de calcium", "Modérée", "Absorption diminuée : espacer les prises."},
        {"Lévothyroxine", "Sulfate ferreux", "Modérée", "Espacer les prises de 2 heures."},
        {"Lévothyroxine", "Carbonate de calcium", "Modérée", "Espacer les prises de 2 heures."},
        {"Lévothyroxine", "Oméprazole", "Mineure", "Absorption possiblement réduite."},
        {"Clopidogrel", "Oméprazole", "Modérée", "Effet antiagrégant diminué : préférer le pantoprazole."},
        {"Clopidogrel", "Ésoméprazole", "Modérée", "Effet antiagrégant diminué."},
        {"Furosémide", "Digoxine", "Modérée", "Hypokaliémie favorisant la toxicité digitalique."},
        {"Allopurinol", "Amoxicilline", "Mineure", "Éruptions cutanées plus fréquentes."},
        {"Sildénafil", "Amlodipine", "Mineure", "Baisse tensionnelle additive."},
        {"Carbamazépine", "Éthinylestradiol + Lévonorgestrel", "Sévère", "Inefficacité contraceptive."},
        {"Metformine", "Furosémide", "Mineure", "Surveiller la fonction rénale."},
    };
    return list;
}

// The entries are all different, so each has the same weight in a uniform draw, and repeating one
// would double its share. "Biban" and "Bibans" are two separate entries, so compare whole names
// rather than prefixes.
const std::vector<const char*>& labs()
{
    // Some names are accented, so their length in bytes is not their length in letters: in UTF-8,
    // "Chéliff" has 7 letters and takes 8 bytes. Cutting or padding a label by bytes can split a
    // letter.
    static const std::vector<const char*> list = {
        "",       "Tassili", "Numidia", "Cirta",   "Hoggar",  "Djurdjura", "Atlas",  "Mitidja",
        "Tipasa", "Medina",  "Zahra",   "Soummam", "Chéliff", "Saoura",    "Aurès",  "Tell",
        "Ziban",  "Hodna",   "Titteri", "Dahra",   "Ouarsenis", "Kabylie", "Tadmaït", "Rhumel",
        "Seybouse", "Mzab",  "Tafna",   "Sersou",  "Biban",   "Édough",  "Menaa",   "Tamda",
        "Akfadou", "Babor",  "Bibans",  "Chenoua", "Dréat",   "Guelma",  "Hammam", "Isser",
        "Kherrata", "Lalla", "Maghnia", "Nador",   "Oued Souf", "Relizane", "Sidi Fredj", "Taza",
        "Tikjda",  "Yakouren", "Zaccar", "Béni Saf",
    };
    return list;
}

// Brands carry no category, so the list itself does not limit which goods a brand may appear on.
// It multiplies the range of labels: an item with two sizes and any of the 28 brands can give 56
// different ones. No brand repeats a name from labs().
const std::vector<const char*>& brands()
{
    static const std::vector<const char*> list = {
        "Dermaline", "Hydrasoin", "Sahel Nature", "Biolys",   "Medisoin",  "Pureskin",  "Vitaforme",
        "Oasis Bio", "Kenza",     "Sanaderm",    "Cléa",     "Nourane",   "Medigard",  "Pharmaflor",
        "Lumina",    "Aloé Sud",  "Dounia",      "Bahia",    "Rimal",     "Yasmina",   "Amane",
        "Safwa",     "Nedjma",    "Zitouna",     "Argania",  "Cèdre Bleu", "Thalassa", "Sirocco",
    };
    return list;
}

// These qualifiers are not tied to any row of goods(). "peaux grasses" suits a cream but not a
// blood pressure monitor, so deciding which items take a variant is up to the caller.
const std::vector<const char*>& variants()
{
    // Entries mix skin types, scents and a target age, so two of them together can contradict each
    // other. One per label avoids "peaux sèches" next to "peaux grasses".
    static const std::vector<const char*> list = {
        "", "peaux sensibles", "peaux sèches", "peaux grasses", "sans parfum", "parfum vanille", "bio", "enfant",
    };
    return list;
}

// Kept apart from first_names_f() so that a caller that records a sex can draw a first name to
// match. No name is in both lists, and a new one should keep it that way if the sex is to be read
// back from the name.
const std::vector<const char*>& first_names_m()
{
    // With 30 first names here and 48 in last_names(), there are 1440 full names for men. Beyond
    // that many men repeats are certain, and random draws bring them much sooner, so a full name
    // cannot serve as a key.
    static const std::vector<const char*> list = {
        "Mohamed", "Ahmed",  "Yacine", "Karim",  "Sofiane", "Amine",  "Rachid", "Nabil",  "Samir",  "Mourad",
        "Hocine",  "Djamel", "Walid",  "Farid",  "Khaled",  "Bilal",  "Ilyes",  "Riad",   "Omar",   "Youcef",
        "Abdelkader", "Said", "Mehdi", "Hamza",  "Anis",    "Lyes",   "Toufik", "Redouane", "Aymen", "Salim",
    };
    return list;
}

// This list has 30 entries, as many as the men's, but nothing enforces that. Bound an index by the
// size() of the list being read, or adding a name to only one of them leads to a read past the end
// of the other.
const std::vector<const char*>& first_names_f()
{
    static const std::vector<const char*> list = {
        "Fatima", "Amina",  "Khadidja", "Nadia",  "Samira", "Yasmine", "Meriem", "Sarah",  "Lamia", "Houda",
        "Imane",  "Sabrina", "Nawel",   "Souad",  "Rym",    "Lina",    "Asma",   "Kahina", "Leila", "Zohra",
        "Dalila", "Wafa",   "Hanane",   "Selma",  "Ikram",  "Manel",   "Chahinez", "Siham", "Nour", "Malika",
    };
    return list;
}

// One surname is made of two words, while every first name is a single word. To take "first name,
// space, surname" apart again, split at the first space; splitting at the last one would cut that
// surname in half.
const std::vector<const char*>& last_names()
{
    // Surnames and both first-name lists are written without accents, one byte per letter. Adding
    // an accented name brings multi-byte letters into people's names for the first time, which
    // matters to any code that measures or cuts them by bytes.
    static const std::vector<const char*> list = {
        "Benali",    "Bouzid",   "Khelifi",  "Hamidi",   "Mansouri", "Belkacem", "Saadi",    "Cherif",
        "Boudiaf",   "Meziane",  "Amrani",   "Brahimi",  "Zerrouki", "Haddad",   "Benamar",  "Rahmani",
        "Ouali",     "Taleb",    "Bensalem", "Djebbar",  "Belaid",   "Larbi",    "Guerfi",   "Kaci",
        "Slimani",   "Benyahia", "Mebarki",  "Ferhat",   "Aissaoui", "Hamdi",    "Bouchama", "Merabet",
        "Chaouch",   "Yahiaoui", "Benmoussa", "Lounis",  "Ait Ahmed", "Boukhalfa", "Tebboune", "Hadjadj",
        "Bekkouche", "Zitouni",  "Abdi",     "Messaoudi", "Remili",  "Gharbi",   "Kaddour",  "Ziani",
    };
    return list;
}

// There are only ten towns, so any larger group of records drawn from them has to share some.
// Treat the town as an attribute and not as something that tells two records apart.
const std::vector<const char*>& towns()
{
    static const std::vector<const char*> list = {
        "Alger", "Blida", "Boufarik", "Tipaza", "Médéa", "Tizi Ouzou", "Boumerdès", "Sétif", "Oran", "Constantine",
    };
    return list;
}

// Conditions are display text with no link to molecules(): nothing here connects "Diabète type 2"
// with Metformine. If a patient's purchases are to fit the condition, the caller has to make that
// connection.
const std::vector<const char*>& chronic_conditions()
{
    // Compare these as whole strings, since "Diabète type 1" and "Diabète type 2" differ only in
    // their last character.
    static const std::vector<const char*> list = {
        "Diabète type 2",   "Hypertension artérielle", "Asthme",         "Hypothyroïdie",
        "Diabète type 1",   "Insuffisance cardiaque",  "Hypercholestérolémie", "Épilepsie",
        "Polyarthrite rhumatoïde", "BPCO",            "Goutte",         "Fibrillation auriculaire",
    };
    return list;
}

// A separate vocabulary from refund_reasons(), with no entry in common. "Doublon" here and
// "Doublon d'achat" there share their first word, so a search for text containing "Doublon" would
// mix the two.
const std::vector<const char*>& rejection_reasons()
{
    // "Autre" is an ordinary entry of the list, so a draw can return it like any specific reason,
    // with no further detail attached.
    static const std::vector<const char*> list = {
        "Code patient invalide",    "Médicament hors nomenclature", "Dépassement de plafond",
        "Signature manquante",      "Doublon",                      "Période non couverte",
        "Pièce justificative manquante", "Autre",
    };
    return list;
}

// Gives the wording for a refund. The entries are not tied to a kind of product, so a draw can
// pair "Traitement arrêté par le médecin" with an article that is not a medicine unless the caller
// filters.
const std::vector<const char*>& refund_reasons()
{
    static const std::vector<const char*> list = {
        "Produit défectueux", "Erreur de saisie", "Traitement arrêté par le médecin", "Doublon d'achat", "",
    };
    return list;
}

}  // namespace demo::catalog
