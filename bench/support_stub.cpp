// Keeps the support library non-empty until shared bench helpers exist.
