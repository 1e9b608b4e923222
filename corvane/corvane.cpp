// Anchor so the corvane library has a translation unit of its own.
