"""Optimizers: SGD, Adam and AdamW, with fused updates in the extension."""

from .adam import Adam, AdamW
from .optimizer import Optimizer
from .sgd import SGD

__all__ = ["Optimizer", "SGD", "Adam", "AdamW"]
