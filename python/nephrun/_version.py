# The package's version, the one place it is written: pyproject.toml reads
# it from here for the installed package's metadata.
__version__ = "1.0.0"
