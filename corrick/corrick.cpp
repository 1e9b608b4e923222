// Anchor so the corrick library has a translation unit of its own.
