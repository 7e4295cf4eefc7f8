"""A seed fixes a whole training run, bit for bit."""

from children.train_seeded import train


def test_same_seed_same_bits_in_one_process():
    first, second = train(17), train(17)
    assert first.tobytes() == second.tobytes()
    # Not vacuous: another seed trains to something else.
    assert first.tobytes() != train(18).tobytes()


def test_same_seed_same_bits_across_processes(run_child):
    runs = [run_child("train_seeded.py", 17).stdout for _ in range(2)]
    assert runs[0] == runs[1]
    assert bytes.fromhex(runs[0]) == train(17).tobytes()
