"""Readers and code generators of the stand-in upstream library."""
