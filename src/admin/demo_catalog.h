#pragma once

// Word lists the demo data set is drawn from.

#include <string>
#include <vector>

namespace demo::catalog {

struct Molecule {
    const char* name;
    const char* doses;  // comma-separated
    const char* forms;  // comma-separated form keys
    double price;       // selling price in DA of the smallest dose and box
};

struct Form {
    const char* key;
    const char* packs;  // comma-separated box sizes
};

struct Goods {
    const char* category;
    const char* item;
    const char* sizes;  // comma-separated, may be empty
    double price;
};

struct Rule {
    const char* a;
    const char* b;
    const char* severity;
    const char* description;
};

const std::vector<Molecule>& molecules();
/// True for the active ingredients dispensed under the controlled-medicine rules (benzodiazepines,
/// hypnotics, opioids): no promotion is ever made on them.
bool is_controlled(const std::string& principe);
const std::vector<Form>& forms();
const std::vector<Goods>& goods();
const std::vector<Rule>& rules();
const std::vector<const char*>& labs();
const std::vector<const char*>& brands();
const std::vector<const char*>& variants();
const std::vector<const char*>& first_names_m();
const std::vector<const char*>& first_names_f();
const std::vector<const char*>& last_names();
const std::vector<const char*>& towns();
const std::vector<const char*>& chronic_conditions();
const std::vector<const char*>& rejection_reasons();
const std::vector<const char*>& refund_reasons();

}  // namespace demo::catalog
