"""examples/tiny_lm.py: a short run of the script, and its losses beside its PyTorch twin's
(bench/tiny_lm_torch.py) from the same initial parameters on the same batches."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
pytest.importorskip("norva")


def test_tiny_lm_runs_a_few_steps(tmp_path):
    plot = tmp_path / "loss.png"
    run = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "tiny_lm.py"), "--steps", "3", "--layers", "1", "--embed", "32",
         "--context", "16", "--sample", "20", "--plot", str(plot)],
        capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert run.returncode == 0, run.stderr[-2000:]
    assert "trained 3 steps" in run.stdout and "held-out loss:" in run.stdout
    sampled = run.stdout.split("sampled text:\n")[1].splitlines()[1]
    assert sampled.startswith("Return the ") and len(sampled) >= len("Return the ") + 10


def pair(**size):
    torch = pytest.importorskip("torch")
    torch.set_num_threads(1)
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import tiny_lm_torch
    finally:
        sys.path.remove(str(ROOT / "bench"))
    return tiny_lm_torch.Pair(tiny_lm_torch.tiny_lm.Data.load(), dropout=0.0, **size)


def agree(steps, tolerance, **size):
    ours, theirs = pair(**size).train(steps)
    rel = np.abs(ours - theirs) / np.abs(theirs)
    assert ours[-1] < ours[0] - 0.3  # it learns
    assert rel.max() < tolerance, (rel.argmax(), rel.max())


def test_losses_match_pytorch_on_a_small_model():
    agree(30, 1e-5, layers=1, embed=32, heads=2, context=16)


@pytest.mark.long
def test_losses_of_200_steps_match_pytorch_at_the_default_size():
    agree(200, 1e-4)
