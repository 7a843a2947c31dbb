// Small singly linked lists of the fax engine, and chunks of queued octets kept in them.
// Nodes, chunks and octets come from the C allocator.
#pragma once

#include <cstdint>

struct fax_list_node {
  void* item;
  fax_list_node* next;
};

// Queued octets; the record and its copy of the octets are one allocation.
struct fax_chunk {
  int length;
  uint8_t* octets;
};

// Appends a node at the tail. 1, or 0 when out of memory.
int fax_list_append(fax_list_node** list, void* item);
// Appends a chunk holding a copy of the octets; length 0 appends nothing. 1, or 0.
int fax_chunk_append(int length, fax_list_node** list, const uint8_t* octets);
// Frees the chunk in `current`, then moves the list's first chunk there: 1, or 0 when empty.
int fax_chunk_pop(fax_list_node** list, fax_chunk** current);
// Frees every node, chunk and octets and empties the list.
void fax_chunk_list_free(fax_list_node** list);
