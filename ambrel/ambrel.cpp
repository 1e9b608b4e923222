// Anchor so the ambrel library has a translation unit of its own.
