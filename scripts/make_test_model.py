#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model with random weights for the local-model tests.

The tokenizer is copied from a vocabulary-only GGUF file, so the model server tokenizes real
text; the answers are nonsense. A fixed seed makes the file the same on every run.
Run with gguf-py on PYTHONPATH:  make_test_model.py --vocab VOCAB.gguf --output MODEL.gguf
"""
import argparse

import numpy as np
import gguf

EMBEDDING = 64
HEADS = 4
LAYERS = 2
FEED_FORWARD = 128
# The server's slot context is never larger than the model's own context length, which keeps
# context-overflow tests small.
CONTEXT_LENGTH = 256


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args()

    reader = gguf.GGUFReader(args.vocab)
    vocab_size = len(reader.fields["tokenizer.ggml.tokens"].contents())

    writer = gguf.GGUFWriter(args.output, "llama")
    writer.add_name("quorvanta-test-model")
    writer.add_context_length(CONTEXT_LENGTH)
    writer.add_embedding_length(EMBEDDING)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(EMBEDDING // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(vocab_size)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    for field in reader.fields.values():
        if not field.name.startswith("tokenizer."):
            continue
        value_type = field.types[0]
        sub_type = field.types[-1] if value_type == gguf.GGUFValueType.ARRAY else None
        writer.add_key_value(field.name, field.contents(), value_type, sub_type=sub_type)

    rng = np.random.default_rng(args.seed)

    def weights(*shape: int, dtype=np.float16) -> np.ndarray:
        return (rng.standard_normal(shape) * 0.02).astype(dtype)

    def ones(n: int) -> np.ndarray:
        return np.ones(n, dtype=np.float32)

    writer.add_tensor("token_embd.weight", weights(vocab_size, EMBEDDING))
    # An output projection of its own: tied to the embedding, the residual stream would make the
    # model repeat the last prompt token (a line break after the chat template) for ever.
    writer.add_tensor("output.weight", weights(vocab_size, EMBEDDING))
    writer.add_tensor("output_norm.weight", ones(EMBEDDING))
    for layer in range(LAYERS):
        prefix = f"blk.{layer}."
        writer.add_tensor(prefix + "attn_norm.weight", ones(EMBEDDING))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(prefix + name + ".weight", weights(EMBEDDING, EMBEDDING))
        writer.add_tensor(prefix + "ffn_norm.weight", ones(EMBEDDING))
        writer.add_tensor(prefix + "ffn_gate.weight", weights(FEED_FORWARD, EMBEDDING))
        writer.add_tensor(prefix + "ffn_up.weight", weights(FEED_FORWARD, EMBEDDING))
        writer.add_tensor(prefix + "ffn_down.weight", weights(EMBEDDING, FEED_FORWARD))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
