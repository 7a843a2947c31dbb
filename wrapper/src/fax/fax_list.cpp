/*
 * Builds queues in which the caller's head pointer is the whole list and null means empty:
 * appending walks to the end and popping takes the front, so chunks leave in the order they came.
 */
#include "fax_list.h"

#include <cstdlib>
#include <cstring>

int fax_list_append(fax_list_node** list, void* item) {
  auto* node = static_cast<fax_list_node*>(std::malloc(sizeof(fax_list_node)));
  if (!node) {
    return 0;
  }
  node->item = item;
  node->next = nullptr;
  // Points at a link, not at a node, so the first node of an empty list goes into the caller's
  // head pointer without a special case.
  fax_list_node** tail = list;
  while (*tail) {
    tail = &(*tail)->next;
  }
  *tail = node;
  return 1;
}

int fax_chunk_append(int length, fax_list_node** list, const uint8_t* octets) {
  if (length <= 0) {
    return length == 0 ? 1 : 0;
  }
  auto* chunk =
      static_cast<fax_chunk*>(std::malloc(sizeof(fax_chunk) + static_cast<size_t>(length)));
  if (!chunk) {
    return 0;
  }
  chunk->length = length;
  chunk->octets = reinterpret_cast<uint8_t*>(chunk + 1);
  std::memcpy(chunk->octets, octets, static_cast<size_t>(length));
  if (!fax_list_append(list, chunk)) {
    std::free(chunk);
    return 0;
  }
  return 1;
}

int fax_chunk_pop(fax_list_node** list, fax_chunk** current) {
  // The chunk from the previous pop ends here, so `current` must hold null or a heap chunk at the
  // first call.
  std::free(*current);
  *current = nullptr;
  fax_list_node* first = *list;
  if (!first) {
    return 0;
  }
  *list = first->next;
  *current = static_cast<fax_chunk*>(first->item);
  std::free(first);
  return 1;
}

void fax_chunk_list_free(fax_list_node** list) {
  fax_chunk* chunk = nullptr;
  while (fax_chunk_pop(list, &chunk)) {
  }
  std::free(chunk);
}
