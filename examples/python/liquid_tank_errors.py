"""The errors of the liquid tank job: the module's three error classes, and the job's own failed check."""


class FileNotFoundError(Exception):
    """A file the engine was asked to read does not exist."""


class InvalidFileFormat(Exception):
    """A file the engine read is not what it should be."""


class GroupError(Exception):
    """An object could not be put into or taken out of a group."""


class SettingError(Exception):
    """A setting of a scene object could not be found or written."""


class CheckFailed(Exception):
    """The simulated liquid failed one of the job's checks."""
